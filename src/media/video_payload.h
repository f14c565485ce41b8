#pragma once
// The plaintext of one encrypted video frame: width and height (u16 big-endian), the codec
// name with a one-byte length, then the encoded frame data.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "media/encoded_video_frame.h"
#include "media/media_error.h"

namespace zandrel::media {

// Builds the payload in one allocation. Fails with VideoFormat for a codec name of 256
// bytes or more.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, MediaError> build_video_payload(
    std::uint16_t width, std::uint16_t height, std::string_view codec,
    std::span<const std::uint8_t> data);

// Splits a decrypted payload into a frame carrying the given keyframe flag and timestamp.
// VideoFormat when it is too short for its header or the codec name is not UTF-8.
[[nodiscard]] std::expected<EncodedVideoFrame, MediaError> parse_video_payload(
    std::span<const std::uint8_t> plaintext, bool keyframe, std::uint32_t timestamp);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace zandrel::media
