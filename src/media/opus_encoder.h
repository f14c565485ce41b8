#pragma once
// The encoder of outgoing audio: 48 kHz mono, 20 ms frames, tuned for speech over a lossy
// link (VBR, in-band FEC, 5 % expected loss, no DTX).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "media/media_error.h"

struct OpusEncoder;  // libopus

namespace zandrel::media {

inline constexpr int OPUS_SAMPLE_RATE = 48000;
inline constexpr std::size_t OPUS_FRAME_SAMPLES = 960;

class OpusEncoder {
 public:
  // Creates the encoder with every setting applied; `bitrate` is handed to the codec as is.
  [[nodiscard]] static std::expected<OpusEncoder, MediaError> create(std::int32_t bitrate);

  // Encodes one frame of OPUS_FRAME_SAMPLES samples into `out`; returns the packet length.
  [[nodiscard]] std::expected<std::size_t, OpusError> encode(
      std::span<const float> frame, std::span<std::uint8_t> out);

  // Reads back an encoder setting (an OPUS_GET_* request); for tests.
  [[nodiscard]] std::int32_t get(int request) const;

 private:
  struct Deleter {
    void operator()(::OpusEncoder* encoder) const;
  };
  explicit OpusEncoder(::OpusEncoder* encoder) : encoder_(encoder) {}
  std::unique_ptr<::OpusEncoder, Deleter> encoder_;
};

}  // namespace zandrel::media
