/*
 * Exercises the per-source H.264 encoder map through encode_video_frame: the first image and any
 * requested keyframe come out as IDR, a size change replaces the encoder, and a zero frame rate
 * runs as one frame per second. Camera and screen sources get different library parameter blocks.
 * The encode helper feeds a shifting gradient so that successive images predict well, and
 * nal_types scans the Annex B output for four-byte start codes. Resolution, bitrate and
 * buffer-size limits are checked for the error text they return and the map entry they leave
 * behind.
 */
#include "media/h264_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zandrel::media {
namespace {

// A smooth gradient that moves a little with `phase`, so that consecutive images are
// predictable (no scene change) but not identical.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h, int phase) {
  // The size is computed in size_t so the pixel count times 4 is not done in 32 bits.
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      // The cast wraps values modulo 256, so wide images repeat the ramp; phase shifts red and
      // blue by one per call.
      p[0] = static_cast<std::uint8_t>(x + phase);
      p[1] = static_cast<std::uint8_t>(y * 2);
      p[2] = static_cast<std::uint8_t>((x + y) / 2 + phase);
      p[3] = 255;
    }
  }
  return rgba;
}

// NAL unit types of an Annex B stream with 4-byte start codes.
std::vector<int> nal_types(const std::vector<std::uint8_t>& data) {
  std::vector<int> types;
  // i + 4 < size keeps the header byte after a start code in range; a three-byte 00 00 01 code
  // alone is not matched.
  for (std::size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      // The low five bits of the header byte give the unit type.
      types.push_back(data[i + 4] & 0x1f);
    }
  }
  return types;
}

EncodedVideoFrame encode(H264EncoderMap& encoders, VideoSource source, std::uint32_t w,
                         std::uint32_t h, int phase, std::uint32_t timestamp = 0,
                         std::uint32_t fps = 30) {
  const auto rgba = gradient(w, h, phase);
  // Every helper call asks for 2,500,000 bits per second.
  auto result = encode_video_frame(encoders, source, w, h, rgba, timestamp, fps, 2'500'000);
  // The result is an error-or-value whose value can itself be empty; the helper flags either case
  // and returns a default frame so the caller can carry on.
  EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result && result->has_value());
  return result && *result ? **result : EncodedVideoFrame{};
}

TEST(H264Encoder, FirstImageIsAnIdrAccessUnitWithTheGivenTimestamp) {
  H264EncoderMap encoders;
  // A timestamp above 2^31 still fits in 32 bits unsigned and must come back unchanged.
  const auto frame = encode(encoders, VideoSource::Camera, 64, 48, 0, 4'000'000'123u);
  EXPECT_EQ(frame.codec, "avc1.42e033");
  EXPECT_TRUE(frame.keyframe);
  EXPECT_EQ(frame.timestamp, 4'000'000'123u);
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 48);
  const auto types = nal_types(frame.data);
  ASSERT_FALSE(types.empty());
  // The stream begins with a start code, so its first byte is zero.
  EXPECT_EQ(frame.data[0], 0);
  EXPECT_EQ(types.front(), 7);  // SPS first
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());  // an IDR slice
  ASSERT_EQ(encoders.count(VideoSource::Camera), 1u);
  EXPECT_TRUE(encoders.at(VideoSource::Camera).initialized);
  // Producing the IDR clears the pending keyframe request.
  EXPECT_FALSE(encoders.at(VideoSource::Camera).force_keyframe);
}

TEST(H264Encoder, ForcedKeyframeAndSizeChange) {
  H264EncoderMap encoders;
  EXPECT_TRUE(encode(encoders, VideoSource::Screen, 64, 48, 0).keyframe);
  // The shifted gradient predicts from the previous image, so no keyframe is produced.
  EXPECT_FALSE(encode(encoders, VideoSource::Screen, 64, 48, 1).keyframe);
  // The request makes only the next image a keyframe; the one after is a plain frame again.
  request_keyframe(encoders, VideoSource::Screen);
  EXPECT_TRUE(encode(encoders, VideoSource::Screen, 64, 48, 2).keyframe);
  EXPECT_FALSE(encode(encoders, VideoSource::Screen, 64, 48, 3).keyframe);

  // Kept only to compare with the encoder that holds the entry after the resize.
  const ISVCEncoder* before = encoders.at(VideoSource::Screen).encoder.get();
  // A new size rebuilds the encoder in the same entry, so its first output is a keyframe.
  const auto resized = encode(encoders, VideoSource::Screen, 32, 32, 4);
  EXPECT_TRUE(resized.keyframe);
  EXPECT_EQ(resized.width, 32);
  const H264Encoder& entry = encoders.at(VideoSource::Screen);
  EXPECT_EQ(entry.width, 32u);
  EXPECT_EQ(entry.height, 32u);
  EXPECT_NE(entry.encoder.get(), before);
  EXPECT_EQ(encoders.size(), 1u);

  // Asking for a keyframe of a source without an encoder changes nothing.
  request_keyframe(encoders, VideoSource::Camera);
  EXPECT_EQ(encoders.count(VideoSource::Camera), 0u);
}

TEST(H264Encoder, ZeroFrameRateRunsAsOneWithIntraPeriodFive) {
  H264EncoderMap encoders;
  std::vector<bool> keyframes;
  for (int i = 0; i < 11; ++i) {
    // With fps 0, keyframes come at images 0, 5 and 10.
    keyframes.push_back(encode(encoders, VideoSource::Camera, 64, 48, i, 0, 0).keyframe);
  }
  EXPECT_EQ(keyframes, (std::vector<bool>{true, false, false, false, false, true, false, false,
                                          false, false, true}));
  EXPECT_EQ(encoders.at(VideoSource::Camera).configuration.max_frame_rate, 1.0f);
}

TEST(H264Encoder, ParameterBlockFollowsTheSource) {
  H264EncoderMap encoders;
  encode(encoders, VideoSource::Camera, 64, 48, 0);
  ISVCEncoder& encoder = *encoders.at(VideoSource::Camera).encoder;
  // Parameter blocks are built for both sources from the same encoder and size, without encoding
  // anything, so only the source differs.
  const auto camera = h264_encoder_params(encoder, {VideoSource::Camera, 2'500'000, 30.0f}, 64, 48);
  const auto screen = h264_encoder_params(encoder, {VideoSource::Screen, 2'500'000, 30.0f}, 64, 48);
  EXPECT_EQ(camera.iUsageType, CAMERA_VIDEO_REAL_TIME);
  EXPECT_EQ(screen.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_TRUE(camera.bEnableAdaptiveQuant && camera.bEnableBackgroundDetection);
  EXPECT_FALSE(screen.bEnableAdaptiveQuant || screen.bEnableBackgroundDetection);
  // At 30 fps the intra period is 150 frames, five times the rate, just as 1 fps gave 5 above.
  EXPECT_EQ(camera.uiIntraPeriod, 150u);
  EXPECT_EQ(camera.sSpatialLayers[0].iMaxSpatialBitrate, 2'500'000);
}

TEST(H264Encoder, SizeLimits) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  // 3840x2160 and its portrait form pass; 3842 wide is too wide, and a 2162 square exceeds the
  // 2160 short side in either orientation.
  for (const Case c : {Case{3840, 2160, true}, Case{2160, 3840, true}, Case{3842, 2160, false},
                       Case{2162, 2162, false}}) {
    H264EncoderMap encoders;
    // The buffer matches the size exactly, so only the resolution is judged.
    const std::vector<std::uint8_t> rgba(std::size_t{c.w} * c.h * 4, 100);
    // Failing sizes run twice to show the entry stays uninitialised and fails the same way again.
    for (int attempt = 0; attempt < (c.ok ? 1 : 2); ++attempt) {
      auto result =
          encode_video_frame(encoders, VideoSource::Camera, c.w, c.h, rgba, 0, 30, 2'500'000);
      EXPECT_EQ(result.has_value(), c.ok) << c.w << "x" << c.h;
      if (!c.ok) {
        EXPECT_EQ(result.error(),
                  "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
        // The entry stays, uninitialised, and the next image fails the same way.
        EXPECT_FALSE(encoders.at(VideoSource::Camera).initialized);
      } else {
        EXPECT_TRUE(result->has_value() && (*result)->keyframe);
      }
    }
  }
}

TEST(H264Encoder, RejectsBitrateAboveIntMaxAndBadImages) {
  H264EncoderMap encoders;
  const auto rgba = gradient(16, 16, 0);
  // 2^31 exceeds the largest int and is refused before the library is called, yet the Camera entry
  // is still created, uninitialised.
  const auto too_large =
      encode_video_frame(encoders, VideoSource::Camera, 16, 16, rgba, 0, 30, 2'147'483'648u);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Bitrate 2147483648 too large");
  EXPECT_FALSE(encoders.at(VideoSource::Camera).initialized);
  // The largest representable bitrate reaches the library, which judges it on its own.
  const auto largest =
      encode_video_frame(encoders, VideoSource::Screen, 16, 16, rgba, 0, 30, 2'147'483'647u);
  ASSERT_FALSE(largest);
  EXPECT_TRUE(largest.error().starts_with("InitializeExt failed: ")) << largest.error();
  // A buffer that does not match the size is refused before anything is read.
  EXPECT_FALSE(encode_video_frame(encoders, VideoSource::Screen, 16, 18, rgba, 0, 30, 1000));
}

}  // namespace
}  // namespace zandrel::media
