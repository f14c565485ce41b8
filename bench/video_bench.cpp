#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/color_conversion.h"

namespace {

using namespace zandrel::media;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_RgbaToI420_1080p(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  const auto rgba = random_bytes(std::size_t{w} * h * 4);
  std::vector<std::uint8_t> i420(i420_size(w, h));
  for (auto _ : state) {
    rgba_to_i420(rgba, w, h, i420);
    benchmark::DoNotOptimize(i420.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RgbaToI420_1080p)->Unit(benchmark::kMillisecond);

void BM_I420ToRgba_1080p(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  const auto i420 = random_bytes(i420_size(w, h));
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  const I420Planes planes{i420.data(), i420.data() + w * h, i420.data() + w * h + w * h / 4,
                          w, w / 2, w, h};
  for (auto _ : state) {
    i420_to_rgba(planes, rgba);
    benchmark::DoNotOptimize(rgba.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_I420ToRgba_1080p)->Unit(benchmark::kMillisecond);

}  // namespace
