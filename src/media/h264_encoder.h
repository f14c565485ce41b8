#pragma once
// One H.264 encoder per local video source, fed with RGBA images.

#include <wels/codec_api.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "media/encoded_video_frame.h"
#include "media/video_source.h"

namespace zandrel::media {

// Codec name of every frame the built-in encoder produces.
inline constexpr std::string_view H264_CODEC = "avc1.42e033";

// Settings fixed when an encoder entry is made.
struct H264EncoderConfiguration {
  VideoSource source = VideoSource::Camera;  // camera video or screen content tuning
  std::uint32_t bitrate = 0;                 // bit/s
  float max_frame_rate = 1.0f;               // at least 1
};

struct WelsEncoderDeleter {
  void operator()(ISVCEncoder* encoder) const;  // Uninitialize, then destroy
};

struct H264Encoder {
  H264EncoderConfiguration configuration;
  std::unique_ptr<ISVCEncoder, WelsEncoderDeleter> encoder;
  SFrameBSInfo bitstream{};
  bool initialized = false;
  std::chrono::steady_clock::time_point created_at;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool force_keyframe = true;
};

using H264EncoderMap = std::unordered_map<VideoSource, H264Encoder>;

// Sets the encoder's force_keyframe flag if the source has an encoder; otherwise nothing.
void request_keyframe(H264EncoderMap& encoders, VideoSource source);

// The encoder parameter block for an entry of this configuration and image size, starting
// from the library defaults.
[[nodiscard]] SEncParamExt h264_encoder_params(ISVCEncoder& encoder,
                                               const H264EncoderConfiguration& configuration,
                                               std::uint32_t width, std::uint32_t height);

// Encodes one RGBA image (width and height even and non-zero, rgba exactly
// width*height*4 bytes) with the source's encoder, making a new one when the source has
// none or its size differs. Returns the encoded access unit, nothing when the encoder
// produced no picture, or an error text.
[[nodiscard]] std::expected<std::optional<EncodedVideoFrame>, std::string> encode_video_frame(
    H264EncoderMap& encoders, VideoSource source, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint8_t> rgba, std::uint32_t timestamp, std::uint32_t fps,
    std::uint32_t bitrate);

}  // namespace zandrel::media
