#include "media/video_payload.h"

#include "common/byte_order.h"

namespace zandrel::media {

std::expected<std::vector<std::uint8_t>, MediaError> build_video_payload(
    std::uint16_t width, std::uint16_t height, std::string_view codec,
    std::span<const std::uint8_t> data) {
  if (codec.size() > 255) return std::unexpected(MediaError::video_format());
  std::uint8_t header[5];
  store_be16(header, width);
  store_be16(header + 2, height);
  header[4] = static_cast<std::uint8_t>(codec.size());
  std::vector<std::uint8_t> payload;
  payload.reserve(5 + codec.size() + data.size());
  payload.insert(payload.end(), header, header + 5);
  payload.insert(payload.end(), codec.begin(), codec.end());
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

std::expected<EncodedVideoFrame, MediaError> parse_video_payload(
    std::span<const std::uint8_t> plaintext, bool keyframe, std::uint32_t timestamp) {
  if (plaintext.size() <= 4) return std::unexpected(MediaError::video_format());
  const std::size_t name_length = plaintext[4];
  if (plaintext.size() < 5 + name_length) return std::unexpected(MediaError::video_format());
  const auto name = plaintext.subspan(5, name_length);
  if (!is_valid_utf8(name)) return std::unexpected(MediaError::video_format());
  EncodedVideoFrame frame;
  frame.codec.assign(name.begin(), name.end());
  frame.data.assign(plaintext.begin() + 5 + static_cast<std::ptrdiff_t>(name_length),
                    plaintext.end());
  frame.width = load_be16(plaintext.data());
  frame.height = load_be16(plaintext.data() + 2);
  frame.timestamp = timestamp;
  frame.keyframe = keyframe;
  return frame;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length;
    std::uint32_t code;
    std::uint32_t minimum;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace zandrel::media
