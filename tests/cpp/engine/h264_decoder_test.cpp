/*
 * Round-trips small synthetic RGBA pictures through the H.264 encoder and a decoder from
 * new_h264_decoder. It also checks that undecodable input is refused or gives no picture.
 * decode_h264 returns an error, an empty result when no picture is ready, or an image whose size
 * and RGBA bytes are compared with the source.
 */
#include "engine/h264_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "media/h264_encoder.h"

namespace zandrel::engine {
namespace {

// Builds a smooth gradient, with phase shifting the red channel so that successive frames differ.
// At the 64 by 48 size used, every channel stays within 0 to 255; blue, for example, runs from 200
// down to 90.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, int phase) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(40 + x * 2 + phase);
      p[1] = static_cast<std::uint8_t>(60 + y * 3);
      p[2] = static_cast<std::uint8_t>(200 - x - y);
      p[3] = 255;
    }
  }
  return rgba;
}

// Averages over every byte of a, alpha included; b must be at least as long as a.
double mean_abs_error(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

TEST(H264Decoder, DecodesEncodedPicturesCloseToTheOriginal) {
  auto decoder = new_h264_decoder();
  ASSERT_TRUE(decoder) << decoder.error();
  media::H264EncoderMap encoders;
  constexpr std::uint32_t w = 64, h = 48;
  for (int i = 0; i < 3; ++i) {
    const auto rgba = picture(w, h, i);
    auto frame = media::encode_video_frame(encoders, media::VideoSource::Camera, w, h, rgba, 0,
                                           30, 2'500'000);
    ASSERT_TRUE(frame && *frame);
    auto image = decode_h264(*decoder, (*frame)->data);
    ASSERT_TRUE(image) << image.error();
    ASSERT_TRUE(image->has_value());
    EXPECT_EQ((*image)->width, w);
    EXPECT_EQ((*image)->height, h);
    ASSERT_EQ((*image)->rgba.size(), rgba.size());
    // Lossy coding may be off by less than 4 per byte on average.
    EXPECT_LT(mean_abs_error((*image)->rgba, rgba), 4.0);
    for (std::size_t p = 3; p < rgba.size(); p += 4) ASSERT_EQ((*image)->rgba[p], 255);
  }
}

TEST(H264Decoder, GarbageGivesNoPicture) {
  auto decoder = new_h264_decoder();
  ASSERT_TRUE(decoder);
  const std::vector<std::uint8_t> garbage = {0, 0, 0, 1, 0x65, 0xff, 0x13, 0x37, 0, 0, 1};
  auto result = decode_h264(*decoder, garbage);
  // Either form of failure passes: an error, or a result with no picture.
  EXPECT_TRUE(!result || !result->has_value());
  auto empty = decode_h264(*decoder, {});
  EXPECT_TRUE(!empty || !empty->has_value());
}

}  // namespace
}  // namespace zandrel::engine
