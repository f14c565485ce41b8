#pragma once
// Decoder of received Opus audio: 48 kHz mono, with in-band FEC recovery and concealment.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "media/media_error.h"
#include "media/opus_error.h"

struct OpusDecoder;  // libopus

namespace zandrel::media {

class OpusDecoder {
 public:
  // Decodes one packet into `out`; fails when the packet is damaged or holds more samples
  // than `out` has room for. Returns the number of samples written.
  [[nodiscard]] std::expected<std::size_t, OpusError> decode(std::span<const std::uint8_t> packet,
                                                             std::span<float> out);
  // Rebuilds the frame lost just before `next_packet` from that packet's FEC data (the codec
  // conceals instead when the packet carries none). `out.size()` is the lost duration.
  [[nodiscard]] std::expected<std::size_t, OpusError> decode_fec(
      std::span<const std::uint8_t> next_packet, std::span<float> out);
  // Fills `out.size()` samples with the codec's packet-loss concealment.
  [[nodiscard]] std::expected<std::size_t, OpusError> conceal(std::span<float> out);

 private:
  friend std::expected<OpusDecoder, MediaError> new_opus_decoder();
  struct Free {
    void operator()(::OpusDecoder* decoder) const;
  };
  explicit OpusDecoder(std::unique_ptr<::OpusDecoder, Free> decoder)
      : decoder_(std::move(decoder)) {}

  std::unique_ptr<::OpusDecoder, Free> decoder_;
};

// A decoder for 48000 Hz mono; a codec failure becomes MediaError::Codec.
[[nodiscard]] std::expected<OpusDecoder, MediaError> new_opus_decoder();

}  // namespace zandrel::media
