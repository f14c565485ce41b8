#pragma once
// Spreads independent pieces of work over short-lived worker threads. Each piece writes
// only its own slot of the caller's output, so the result does not depend on how the
// work was split.

#include <cstddef>
#include <functional>

namespace mls {

// Calls `work(begin, end)` on consecutive ranges covering [0, count), using up to
// `max_threads` threads including the calling one (0: one per hardware thread), and no
// more than leave each thread `min_per_thread` items. Returns when every range is done.
void run_parallel(std::size_t count, std::size_t min_per_thread, unsigned max_threads,
                  const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace mls
