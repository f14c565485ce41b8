/*
 * Times deserialize_voice_event on a commit event that carries 64 KiB of base64 data and on a
 * minimal removed event, which gives a large-payload case and a fixed-cost case.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "engine/voice_event.h"

namespace {

// The 64 KiB payload (bytes i * 131, truncated) encodes to 87 384 base64 characters inside the
// JSON string.
std::string commit_event(std::size_t payload_bytes) {
  std::vector<std::uint8_t> commit(payload_bytes);
  for (std::size_t i = 0; i < commit.size(); ++i) commit[i] = static_cast<std::uint8_t>(i * 131);
  return R"({"kind":"commit","channel":123456789,"sender":42,"commit":")" +
         zandrel::base64_encode(commit) + "\"}";
}

// Bytes per second are counted over the JSON text.
void BM_DeserializeCommit64KiB(benchmark::State& state) {
  const std::string text = commit_event(64 * 1024);
  for (auto _ : state) {
    auto event = zandrel::engine::deserialize_voice_event(text);
    if (!event) state.SkipWithError("refused");
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DeserializeCommit64KiB);

// With no payload, this measures the fixed cost of one call.
void BM_DeserializeRemoved(benchmark::State& state) {
  const std::string text = R"({"kind":"removed","channel":123456789})";
  for (auto _ : state) {
    auto event = zandrel::engine::deserialize_voice_event(text);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_DeserializeRemoved);

}  // namespace
