// CPU cost of an idle engine: constructed, not in a channel, its tickers running.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "engine/engine_thread.h"

namespace {

using namespace zandrel::engine;

// Reads the CPU time the given thread has used so far, in seconds, from its per-thread clock. The
// return codes of both calls are not checked.
double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  pthread_getcpuclockid(thread, &clock);
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void IdleEngineCpu(benchmark::State& state) {
  // The window is the benchmark argument in seconds, 10 as registered below.
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    auto [event_sender, event_receiver] = make_event_channel();
    auto [command_sender, command_receiver] = make_command_channel();
    auto session = new_voice_session(1, VoiceSettings{},
                                     *zandrel::media::OpusEncoder::create(32000),
                                     EventSink(std::move(event_sender)));
    auto handle = *start_engine(*make_runtime(), std::move(session), std::move(command_sender),
                                std::move(command_receiver));
    const pthread_t thread = handle.thread->native_handle();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start-up
    const double before = thread_cpu_seconds(thread);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    // Only CPU time inside the window counts: 0.05 s of CPU over a 10 s window reports 0.5 percent
    // of one core.
    const double cpu = thread_cpu_seconds(thread) - before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With UseManualTime, the wall time of the window is what is reported as the iteration's time.
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  }
}
// There is a single iteration, since each one waits out the whole window.
BENCHMARK(IdleEngineCpu)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
