/*
 * Times parse_media_packet on a maximum-size datagram filled with 0x11 and led by 'C', reporting
 * the result as bytes parsed per second.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "media/media_packet.h"

namespace {

void BM_ParseAudioFrame1200(benchmark::State& state) {
  std::vector<std::uint8_t> datagram(zandrel::media::MAX_DATAGRAM, 0x11);
  datagram[0] = 'C';
  for (auto _ : state) {
    benchmark::DoNotOptimize(datagram.data());
    auto parsed = zandrel::media::parse_media_packet(datagram);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(datagram.size()));
}
BENCHMARK(BM_ParseAudioFrame1200);

}  // namespace
