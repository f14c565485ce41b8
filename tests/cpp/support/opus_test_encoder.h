#pragma once
// Test helpers: a libopus encoder set up like the engine's sender, and tone analysis.

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

namespace zandrel::test {

class TestOpusEncoder {
 public:
  explicit TestOpusEncoder(int bitrate = 32000) {
    int error = OPUS_OK;
    encoder_.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
    if (error != OPUS_OK) throw std::runtime_error("opus_encoder_create");
    opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(encoder_.get(), OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder_.get(), OPUS_SET_PACKET_LOSS_PERC(5));
  }

  // Encodes a whole number of 2.5 ms blocks (960 samples for the usual 20 ms frame).
  std::vector<std::uint8_t> encode(std::span<const float> pcm) {
    std::vector<std::uint8_t> out(1500);
    const int n = opus_encode_float(encoder_.get(), pcm.data(), static_cast<int>(pcm.size()),
                                    out.data(), static_cast<opus_int32>(out.size()));
    if (n < 0) throw std::runtime_error("opus_encode_float");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  struct Free {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  };
  std::unique_ptr<OpusEncoder, Free> encoder_;
};

// `count` samples of a sine at `hz`, continuing from sample index `start`.
inline std::vector<float> tone(double hz, std::size_t count, std::size_t start = 0,
                               double amplitude = 0.5) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / 48000));
  }
  return out;
}

// Power of `pcm` at `hz` (one bin of a Goertzel filter), normalised by length.
inline double power_at(std::span<const float> pcm, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : pcm) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return power / static_cast<double>(pcm.size() * pcm.size());
}

inline double energy(std::span<const float> pcm) {
  double sum = 0;
  for (float x : pcm) sum += double{x} * x;
  return sum;
}

}  // namespace zandrel::test
