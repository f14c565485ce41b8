/*
 * Splits [0, count) into equal chunks, runs every chunk but the first on its own jthread and the
 * first on the caller, and relies on the jthread destructors to join before returning.
 */
#include "mls/parallel.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace mls {

void run_parallel(std::size_t count, std::size_t min_per_thread, unsigned max_threads,
                  const std::function<void(std::size_t begin, std::size_t end)>& work) {
  unsigned threads = max_threads != 0 ? max_threads : std::thread::hardware_concurrency();
  // For example, count 10, min_per_thread 4 and max_threads 8 give min(8, 10/4) = 2 threads and a
  // chunk of 5, so the worker gets [5,10) and the caller [0,5); a count below min_per_thread gives
  // 0 threads and runs inline.
  threads = static_cast<unsigned>(std::min<std::size_t>(
      std::max(threads, 1u), count / std::max<std::size_t>(min_per_thread, 1)));
  if (threads <= 1) {
    if (count > 0) work(0, count);
    return;
  }
  const std::size_t chunk = (count + threads - 1) / threads;
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(count, t * chunk);
    const std::size_t end = std::min(count, begin + chunk);
    if (begin < end) workers.emplace_back(work, begin, end);
  }
  work(0, std::min(count, chunk));
}  // the workers join here

}  // namespace mls
