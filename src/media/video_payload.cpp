/*
 * Builds and parses the plaintext of a video frame: a 5-byte header of width, height and
 * codec-name length, then the name, then the frame data. Parsing checks the header length and the
 * name before it copies the name and the data into an owned EncodedVideoFrame. is_valid_utf8 walks
 * the bytes with next_utf8_code_point.
 */
#include "media/video_payload.h"

#include "common/byte_order.h"
#include "common/utf8.h"

namespace zandrel::media {

std::expected<std::vector<std::uint8_t>, MediaError> build_video_payload(
    std::uint16_t width, std::uint16_t height, std::string_view codec,
    std::span<const std::uint8_t> data) {
  // The name length must fit in the header's single length byte.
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
  // Five bytes are needed for the header. A 5-byte payload with length byte 0 parses to an empty
  // name and empty data.
  if (plaintext.size() <= 4) return std::unexpected(MediaError::video_format());
  const std::size_t name_length = plaintext[4];
  // For example, length byte 4 needs at least 9 bytes, and everything after the name becomes the
  // frame data.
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
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < text.size();) {
    // The loop has no increment of its own: it relies on next_utf8_code_point to move i past each
    // sequence it accepts, and the first rejected sequence ends the scan.
    if (!next_utf8_code_point(text, i)) return false;
  }
  return true;
}

}  // namespace zandrel::media
