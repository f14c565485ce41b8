#pragma once
// H.264 decoding of received video into RGBA pictures.

#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>


namespace zandrel::engine {

struct WelsDecoderDeleter {
  void operator()(ISVCDecoder* decoder) const;  // Uninitialize, then destroy
};

struct H264Decoder {
  std::unique_ptr<ISVCDecoder, WelsDecoderDeleter> decoder;
};

// A decoded picture converted to RGBA: width*height*4 bytes, rows top to bottom.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A decoder with default settings, no library logging, decoder threads and error
// concealment off.
[[nodiscard]] std::expected<H264Decoder, std::string> new_h264_decoder();

// Decodes one access unit without delay: a picture, nothing when the decoder has none yet,
// or an error text.
[[nodiscard]] std::expected<std::optional<DecodedImage>, std::string> decode_h264(
    H264Decoder& decoder, std::span<const std::uint8_t> access_unit);

}  // namespace zandrel::engine
