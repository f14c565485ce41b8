#pragma once
// Exact colour conversions between RGBA images and I420 pictures (BT.601, limited range).

#include <cstddef>
#include <cstdint>
#include <span>

namespace zandrel::media {

// Size of an I420 buffer for an image with even width and height.
constexpr std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height * 3 / 2;
}

// Converts an RGBA image (rows top to bottom, alpha ignored) into I420: the Y plane, then
// the U and V planes at half resolution. Width and height are even; `rgba` holds
// width*height*4 bytes and `i420` i420_size() bytes.
void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> i420);

// Borrowed planes of a decoded I420 picture; each chroma sample covers a 2x2 block.
struct I420Planes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Converts a picture into RGBA (width*height*4 bytes in `rgba`, alpha 255), computed in
// single precision without fused operations and truncated after clamping to 0..255.
void i420_to_rgba(const I420Planes& picture, std::span<std::uint8_t> rgba);

}  // namespace zandrel::media
