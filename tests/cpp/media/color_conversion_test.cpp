/*
 * Checks RGBA to I420 conversion and its inverse against plain per-pixel references. The forward
 * reference weights channels by coefficients over 256 in double precision, with each chroma sample
 * taken from the mean of a 2x2 block. The inverse reference works in single precision and rounds
 * every step separately. Cases cover solid colours, random images of several sizes, cropped
 * pictures with padded strides, and a sweep over all 256×256×256 Y, U, V combinations.
 */
#include "media/color_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zandrel::media {
namespace {

// The formulas as written, in double precision (exact for these coefficients), clamped
// and truncated.
std::uint8_t reference_clamp(double x) {
  // Clamping before truncating keeps negative or oversized results from wrapping in the cast;
  // 234.9 becomes 234.
  return static_cast<std::uint8_t>(std::trunc(std::clamp(x, 0.0, 255.0)));
}

std::vector<std::uint8_t> reference_rgba_to_i420(const std::vector<std::uint8_t>& rgba,
                                                 std::uint32_t w, std::uint32_t h) {
  // The offsets below assume a w*h luma plane followed by two planes of w*h/4 each, and every size
  // given here has even width and height.
  std::vector<std::uint8_t> out(i420_size(w, h));
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return double(rgba[(y * w + x) * 4 + c]); };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // White traced through: 255*(66+129+25)/256 + 16 = 219.14 + 16, truncated to 235, the luma
      // the solid-colour case expects.
      out[y * w + x] = reference_clamp(px(x, y, 0) * 66 / 256 + px(x, y, 1) * 129 / 256 +
                                       px(x, y, 2) * 25 / 256 + 16);
    }
  }
  for (std::uint32_t y = 0; y < h; y += 2) {
    for (std::uint32_t x = 0; x < w; x += 2) {
      double avg[3];
      for (int c = 0; c < 3; ++c) {
        // A sum of four bytes divided by 4 is exact in double, so a mismatch points at the
        // converter rather than the reference.
        avg[c] = (px(x, y, c) + px(x + 1, y, c) + px(x, y + 1, c) + px(x + 1, y + 1, c)) / 4;
      }
      // Block (x/2, y/2) in a chroma plane w/2 wide; for w 6, pixel (4, 2) lands at 1*3 + 2 = 5.
      const std::size_t i = (y / 2) * (w / 2) + x / 2;
      // U follows the luma plane directly; V starts another w*h/4 bytes further on.
      out[w * h + i] =
          reference_clamp(avg[0] * (-38.0 / 256) + avg[1] * (-74.0 / 256) + avg[2] * 112 / 256 + 128);
      out[w * h + w * h / 4 + i] =
          reference_clamp(avg[0] * 112 / 256 + avg[1] * (-94.0 / 256) + avg[2] * (-18.0 / 256) + 128);
    }
  }
  return out;
}

// Single precision with every product and sum rounded on its own (volatile keeps the
// compiler from fusing them).
std::uint8_t reference_rgb(int y, int u, int v, int channel) {
  volatile float luma = 1.1643835f * float(y - 16);
  volatile float a, b;
  float sum;
  if (channel == 0) {
    a = 1.5960267f * float(v - 128);
    sum = luma + a;
  } else if (channel == 1) {
    a = 0.39176223f * float(u - 128);
    b = 0.81296754f * float(v - 128);
    // Green subtracts the U term and then the V term in two rounded steps; float subtraction is
    // not associative, so the order has to match.
    volatile float partial = luma - a;
    sum = partial - b;
  } else {
    a = 2.017232f * float(u - 128);
    sum = luma + a;
  }
  volatile float rounded = sum;
  // The cast truncates after the clamp, so 92.99 gives 92.
  return static_cast<std::uint8_t>(std::clamp(float(rounded), 0.0f, 255.0f));
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> bytes(n);
  // Each generator output is cut to its low byte; fixed seeds make the images the same on every
  // run.
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

TEST(RgbaToI420, SolidColours) {
  struct Case {
    std::uint8_t r, g, b, y, u, v;
  };
  for (const Case c : {Case{255, 255, 255, 235, 128, 128}, Case{0, 0, 0, 16, 128, 128},
                       Case{255, 0, 0, 81, 90, 239}}) {
    constexpr std::uint32_t w = 18, h = 4;  // a vector-width block plus a scalar tail
    std::vector<std::uint8_t> rgba;
    // Alpha is set to 7 and appears nowhere in the expected planes, so any influence it had would
    // show as a mismatch.
    for (std::uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {c.r, c.g, c.b, 7});
    std::vector<std::uint8_t> i420(i420_size(w, h));
    rgba_to_i420(rgba, w, h, i420);
    // Expected layout for 18x4: 72 luma bytes, then 18 U bytes and 18 V bytes.
    std::vector<std::uint8_t> expected(w * h, c.y);
    expected.insert(expected.end(), w * h / 4, c.u);
    expected.insert(expected.end(), w * h / 4, c.v);
    EXPECT_EQ(i420, expected) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

TEST(RgbaToI420, RandomImagesMatchTheFormula) {
  std::mt19937 rng(1);
  // All sizes draw from one generator, so the images depend on the order of this list.
  for (auto [w, h] : {std::pair{2u, 2u}, {6u, 2u}, {8u, 4u}, {34u, 6u}, {64u, 48u}}) {
    const auto rgba = random_bytes(std::size_t{w} * h * 4, rng);
    std::vector<std::uint8_t> i420(i420_size(w, h));
    rgba_to_i420(rgba, w, h, i420);
    EXPECT_EQ(i420, reference_rgba_to_i420(rgba, w, h)) << w << "x" << h;
  }
}

TEST(I420ToRgba, RandomPicturesMatchTheFormula) {
  std::mt19937 rng(2);
  // Odd sizes (a cropped decoded picture) and strides wider than the picture.
  for (auto [w, h, pad] : {std::tuple{2u, 2u, 0u}, {7u, 5u, 1u}, {9u, 3u, 5u}, {16u, 8u, 0u}, {37u, 7u, 11u},
                           {64u, 32u, 32u}}) {
    // Chroma width rounds up, so w 7 gives 4 samples per row plus padding; the padding is random
    // too, so reading it would change the output.
    const std::size_t y_stride = w + pad, uv_stride = (w + 1) / 2 + pad;
    // Five luma rows need three chroma rows; the last luma row uses the third.
    const std::size_t chroma_rows = (h + 1) / 2;
    const auto y = random_bytes(y_stride * h, rng);
    const auto u = random_bytes(uv_stride * chroma_rows, rng);
    const auto v = random_bytes(uv_stride * chroma_rows, rng);
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    // Plane pointers, the two strides and the visible size; the output is packed with 4 bytes per
    // pixel and no padding.
    i420_to_rgba({y.data(), u.data(), v.data(), y_stride, uv_stride, w, h}, rgba);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t row = 0; row < h; ++row) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const int yy = y[row * y_stride + x];
        // Pixel (x, row) reads chroma sample (x/2, row/2); in the 7x5 case, pixel (6, 4) reads
        // column 3 of chroma row 2.
        const int uu = u[(row / 2) * uv_stride + x / 2];
        const int vv = v[(row / 2) * uv_stride + x / 2];
        expected.insert(expected.end(), {reference_rgb(yy, uu, vv, 0), reference_rgb(yy, uu, vv, 1),
                                         reference_rgb(yy, uu, vv, 2), 255});
      }
    }
    EXPECT_EQ(rgba, expected) << w << "x" << h;
  }
}

// Every (Y, U, V) combination, including those where single and double precision
// disagree near an integer (for example Y 6, U 2, V 60 gives G 93, not 92).
TEST(I420ToRgba, EveryColourMatchesSinglePrecision) {
  constexpr std::uint32_t w = 256, h = 2;
  // With h 2 there is a single chroma row, and its 128 samples each serve a 2x2 block.
  std::vector<std::uint8_t> y(w * h), u(w / 2), v(w / 2), rgba(w * h * 4);
  for (int yy = 0; yy < 256; ++yy) {
    for (int uu = 0; uu < 256; ++uu) {
      std::fill(y.begin(), y.end(), static_cast<std::uint8_t>(yy));
      std::fill(u.begin(), u.end(), static_cast<std::uint8_t>(uu));
      // The first pass gives V every even value across the row and the second every odd one, so
      // together they reach all 256 V values for each (Y, U) pair.
      for (int i = 0; i < 128; ++i) v[i] = static_cast<std::uint8_t>(2 * i);
      // Odd V values through a second pass over the same row.
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
          for (int i = 0; i < 128; ++i) v[i] = static_cast<std::uint8_t>(2 * i + 1);
        }
        i420_to_rgba({y.data(), u.data(), v.data(), w, w / 2, w, h}, rgba);
        // Only even columns are checked, because each odd column shares its Y, U and V with the
        // column before it.
        for (std::uint32_t x = 0; x < w; x += 2) {
          const int vv = v[x / 2];
          for (int c = 0; c < 3; ++c) {
            // ASSERT stops at the first mismatch instead of printing one failure per remaining
            // combination.
            ASSERT_EQ(rgba[4 * x + c], reference_rgb(yy, uu, vv, c))
                << "Y " << yy << " U " << uu << " V " << vv << " channel " << c;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zandrel::media
