/*
 * Converts pictures between interleaved RGBA and planar I420, choosing at run time between AVX2
 * kernels and scalar loops that give identical bytes. RGBA to I420 walks pairs of rows, writing
 * two luma rows and one row of averaged chroma per pair into one buffer laid out as Y, then U,
 * then V. I420 to RGBA reads each row's luma and the chroma row it shares with its neighbour,
 * through the pointers and strides in I420Planes. The AVX2 kernels take eight pixels per step and
 * leave each row's remaining columns to the scalar loops.
 */
#include "media/color_conversion.h"

#include <immintrin.h>

#include <cstring>

namespace zandrel::media {

namespace {

// The coefficients over 256 make every term a multiple of 1/1024 (chroma averages four
// pixels), so integer arithmetic reproduces the exact truncated values. Neither sum can
// leave 0..255: luma stays within 16..235 and chroma within 16..239.
inline std::uint8_t luma(int r, int g, int b) {
  // Example: white (255,255,255) gives 220·255+4096 = 60196, and shifted right by 8 that is 235;
  // black gives 4096>>8 = 16.
  return static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 4096) >> 8);
}
inline std::uint8_t chroma_u(int sr, int sg, int sb) {
  // Inputs are sums over a 2x2 block, four times one pixel, hence the shift by 10. A grey block
  // with every sum 1020 cancels the terms, leaving 131072>>10 = 128.
  return static_cast<std::uint8_t>((-38 * sr - 74 * sg + 112 * sb + 131072) >> 10);
}
inline std::uint8_t chroma_v(int sr, int sg, int sb) {
  // The coefficients 112, -94 and -18 also total zero, so grey again gives 128.
  return static_cast<std::uint8_t>((112 * sr - 94 * sg - 18 * sb + 131072) >> 10);
}

inline std::uint8_t clamp_truncate(float x) {
  // Clamps, then truncates toward zero: 254.9 becomes 254 and -3.2 becomes 0.
  return static_cast<std::uint8_t>(x < 0.0f ? 0.0f : (x > 255.0f ? 255.0f : x));
}

struct I420Rows {
  std::uint8_t* y_top;
  std::uint8_t* y_bottom;
  std::uint8_t* u;
  std::uint8_t* v;
};

// Columns [from, width) of one pair of rows.
void rgba_rows_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t from,
                      std::size_t width, const I420Rows& out) {
  // Each step reads two pixels from each row and writes four luma bytes plus one U and one V byte
  // at x/2, so from must be even.
  for (std::size_t x = from; x < width; x += 2) {
    const std::uint8_t* a = top + 4 * x;
    const std::uint8_t* b = bottom + 4 * x;
    out.y_top[x] = luma(a[0], a[1], a[2]);
    out.y_top[x + 1] = luma(a[4], a[5], a[6]);
    out.y_bottom[x] = luma(b[0], b[1], b[2]);
    out.y_bottom[x + 1] = luma(b[4], b[5], b[6]);
    // Channel sums over the 2x2 block, each at most 1020.
    const int sr = a[0] + a[4] + b[0] + b[4];
    const int sg = a[1] + a[5] + b[1] + b[5];
    const int sb = a[2] + a[6] + b[2] + b[6];
    out.u[x / 2] = chroma_u(sr, sg, sb);
    out.v[x / 2] = chroma_v(sr, sg, sb);
  }
}

// Single precision, each product rounded before the sum (no fused multiply-add).
void rgba_row_scalar(const I420Planes& p, std::size_t row, std::size_t from,
                     std::uint8_t* out) {
  const std::uint8_t* y_row = p.y + row * p.y_stride;
  // Two picture rows share each chroma row: rows 4 and 5 both read chroma row 2.
  const std::uint8_t* u_row = p.u + (row / 2) * p.uv_stride;
  const std::uint8_t* v_row = p.v + (row / 2) * p.uv_stride;
  for (std::size_t x = from; x < p.width; ++x) {
    // Example: y 16 with u and v 128 zeroes every term, giving black with alpha 255.
    const float luma_scaled = 1.1643835f * static_cast<float>(y_row[x] - 16);
    const float u = static_cast<float>(u_row[x / 2] - 128);
    const float v = static_cast<float>(v_row[x / 2] - 128);
    const float vr = 1.5960267f * v;
    const float ug = 0.39176223f * u;
    const float vg = 0.81296754f * v;
    const float ub = 2.017232f * u;
    out[4 * x] = clamp_truncate(luma_scaled + vr);
    out[4 * x + 1] = clamp_truncate(luma_scaled - ug - vg);
    out[4 * x + 2] = clamp_truncate(luma_scaled + ub);
    out[4 * x + 3] = 255;
  }
}

// AVX2 kernels: eight pixels at a time with the same integer and IEEE single-precision
// operations in the same order as the scalar code (FMA stays disabled), hence the same bytes.

__attribute__((target("avx2"))) inline __m256i luma8(__m256i r, __m256i g, __m256i b) {
  // Lane by lane the same integer formula as luma; the logical shift matches because the sum is
  // never negative.
  __m256i sum = _mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(66)),
                                 _mm256_mullo_epi32(g, _mm256_set1_epi32(129)));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(b, _mm256_set1_epi32(25)));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(4096)), 8);
}

// The low bytes of the eight 32-bit lanes, packed in order into the low eight bytes.
__attribute__((target("avx2"))) inline __m256i gather_low_bytes(__m256i x) {
  // The shuffle moves bytes 0, 4, 8 and 12 of each 128-bit half into that half's first four bytes
  // and zeroes the rest. The permute then puts dword 4, the upper half's four bytes, next to dword
  // 0.
  const __m256i bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, -1, -1);
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, bytes),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__attribute__((target("avx2"))) void rgba_to_i420_avx2(const std::uint8_t* rgba,
                                                       std::size_t w, std::size_t h,
                                                       std::uint8_t* i420) {
  std::uint8_t* y_plane = i420;
  std::uint8_t* u_plane = y_plane + w * h;
  std::uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
  // Picks one channel byte after each 32-bit pixel is shifted right: byte 0 red, 1 green, 2 blue;
  // alpha is ignored.
  const __m256i low = _mm256_set1_epi32(0xff);
  for (std::size_t row = 0; row < h; row += 2) {
    // Rows are packed: each RGBA row is w*4 bytes and each Y row w bytes.
    const std::uint8_t* top = rgba + row * w * 4;
    const std::uint8_t* bottom = top + w * 4;
    const I420Rows out{y_plane + row * w, y_plane + row * w + w,
                       u_plane + (row / 2) * (w / 2), v_plane + (row / 2) * (w / 2)};
    std::size_t x = 0;
    for (; x + 8 <= w; x += 8) {
      const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 4 * x));
      const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 4 * x));
      const __m256i r0 = _mm256_and_si256(p0, low);
      const __m256i g0 = _mm256_and_si256(_mm256_srli_epi32(p0, 8), low);
      const __m256i b0 = _mm256_and_si256(_mm256_srli_epi32(p0, 16), low);
      const __m256i r1 = _mm256_and_si256(p1, low);
      const __m256i g1 = _mm256_and_si256(_mm256_srli_epi32(p1, 8), low);
      const __m256i b1 = _mm256_and_si256(_mm256_srli_epi32(p1, 16), low);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out.y_top + x),
                       _mm256_castsi256_si128(gather_low_bytes(luma8(r0, g0, b0))));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out.y_bottom + x),
                       _mm256_castsi256_si128(gather_low_bytes(luma8(r1, g1, b1))));
      // Vertical sums, then each even lane adds its odd neighbour: lanes 0, 2, 4, 6 hold
      // the four 2x2 sums (the odd lanes are ignored).
      __m256i sr = _mm256_add_epi32(r0, r1);
      __m256i sg = _mm256_add_epi32(g0, g1);
      __m256i sb = _mm256_add_epi32(b0, b1);
      // Shifting each 64-bit element right by 32 puts every odd lane under its even neighbour, so
      // lane 2k then holds the block sum for output column x/2 + k.
      sr = _mm256_add_epi32(sr, _mm256_srli_epi64(sr, 32));
      sg = _mm256_add_epi32(sg, _mm256_srli_epi64(sg, 32));
      sb = _mm256_add_epi32(sb, _mm256_srli_epi64(sb, 32));
      const __m256i bias = _mm256_set1_epi32(131072);
      __m256i u = _mm256_add_epi32(_mm256_mullo_epi32(sr, _mm256_set1_epi32(-38)),
                                   _mm256_mullo_epi32(sg, _mm256_set1_epi32(-74)));
      u = _mm256_add_epi32(u, _mm256_mullo_epi32(sb, _mm256_set1_epi32(112)));
      // Arithmetic shift like the scalar >> on int. The bias keeps the sum non-negative, since
      // 131072 exceeds 112·1020.
      u = _mm256_srai_epi32(_mm256_add_epi32(u, bias), 10);
      __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(sr, _mm256_set1_epi32(112)),
                                   _mm256_mullo_epi32(sg, _mm256_set1_epi32(-94)));
      v = _mm256_add_epi32(v, _mm256_mullo_epi32(sb, _mm256_set1_epi32(-18)));
      v = _mm256_srai_epi32(_mm256_add_epi32(v, bias), 10);
      // Keep lanes 0, 2, 4, 6: after the gather their bytes sit at 0, 2, 4, 6.
      const std::uint64_t u_bytes =
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(gather_low_bytes(u))));
      const std::uint64_t v_bytes =
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(gather_low_bytes(v))));
      // Byte 2i of the gathered word holds chroma for column x/2 + i.
      for (int i = 0; i < 4; ++i) {
        out.u[x / 2 + i] = static_cast<std::uint8_t>(u_bytes >> (16 * i));
        out.v[x / 2 + i] = static_cast<std::uint8_t>(v_bytes >> (16 * i));
      }
    }
    // Finishes the at most seven remaining columns with the same formulas.
    rgba_rows_scalar(top, bottom, x, w, out);
  }
}

__attribute__((target("avx2"))) inline __m256i clamp_truncate8(__m256 x) {
  // Clamps to 0..255 before the truncating conversion, matching clamp_truncate lane by lane.
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(x);
}

__attribute__((target("avx2"))) void i420_to_rgba_avx2(const I420Planes& p,
                                                       std::uint8_t* rgba) {
  const std::size_t w = p.width;
  const __m256 c_luma = _mm256_set1_ps(1.1643835f);
  const __m256 c_vr = _mm256_set1_ps(1.5960267f);
  const __m256 c_ug = _mm256_set1_ps(0.39176223f);
  const __m256 c_vg = _mm256_set1_ps(0.81296754f);
  const __m256 c_ub = _mm256_set1_ps(2.017232f);
  // Sets byte 3 of each little-endian pixel to 255, the alpha the scalar code writes.
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  for (std::size_t row = 0; row < p.height; ++row) {
    const std::uint8_t* y_row = p.y + row * p.y_stride;
    const std::uint8_t* u_row = p.u + (row / 2) * p.uv_stride;
    const std::uint8_t* v_row = p.v + (row / 2) * p.uv_stride;
    std::uint8_t* out = rgba + row * w * 4;
    std::size_t x = 0;
    for (; x + 8 <= w; x += 8) {
      std::int32_t u4, v4;
      // Four chroma bytes cover eight pixels; the unpack doubles each byte so that pixels 2k and
      // 2k+1 share sample k.
      std::memcpy(&u4, u_row + x / 2, 4);
      std::memcpy(&v4, v_row + x / 2, 4);
      const __m128i u_pairs = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), _mm_cvtsi32_si128(u4));
      const __m128i v_pairs = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), _mm_cvtsi32_si128(v4));
      const __m256i y8 = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y_row + x)));
      const __m256i sixteen = _mm256_set1_epi32(16);
      const __m256i centre = _mm256_set1_epi32(128);
      const __m256 luma_scaled =
          _mm256_mul_ps(c_luma, _mm256_cvtepi32_ps(_mm256_sub_epi32(y8, sixteen)));
      const __m256 u =
          _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(u_pairs), centre));
      const __m256 v =
          _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(v_pairs), centre));
      const __m256 r = _mm256_add_ps(luma_scaled, _mm256_mul_ps(c_vr, v));
      // Subtracting ug, then vg, in that order keeps rounding identical to the scalar green.
      const __m256 g = _mm256_sub_ps(_mm256_sub_ps(luma_scaled, _mm256_mul_ps(c_ug, u)),
                                     _mm256_mul_ps(c_vg, v));
      const __m256 b = _mm256_add_ps(luma_scaled, _mm256_mul_ps(c_ub, u));
      __m256i px = _mm256_or_si256(clamp_truncate8(r),
                                   _mm256_slli_epi32(clamp_truncate8(g), 8));
      px = _mm256_or_si256(px, _mm256_slli_epi32(clamp_truncate8(b), 16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_or_si256(px, alpha));
    }
    rgba_row_scalar(p, row, x, out);
  }
}

bool has_avx2() {
  // Queried once; the static local is initialised only once even with several threads.
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace

void rgba_to_i420(std::span<const std::uint8_t> rgba, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> i420) {
  const std::size_t w = width;
  if (has_avx2()) {
    rgba_to_i420_avx2(rgba.data(), w, height, i420.data());
    return;
  }
  std::uint8_t* y_plane = i420.data();
  // Y takes w*height bytes, then U and V each (w/2)*(height/2). For 4x2 that puts Y at 0..7, U at
  // 8..9 and V at 10..11.
  std::uint8_t* u_plane = y_plane + w * height;
  std::uint8_t* v_plane = u_plane + (w / 2) * (height / 2);
  for (std::size_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = rgba.data() + row * w * 4;
    rgba_rows_scalar(top, top + w * 4, 0, w,
                     {y_plane + row * w, y_plane + row * w + w, u_plane + (row / 2) * (w / 2),
                      v_plane + (row / 2) * (w / 2)});
  }
}

void i420_to_rgba(const I420Planes& picture, std::span<std::uint8_t> rgba) {
  if (has_avx2()) {
    i420_to_rgba_avx2(picture, rgba.data());
    return;
  }
  for (std::size_t row = 0; row < picture.height; ++row) {
    // Output rows are packed at width*4 bytes, while input rows follow the plane strides.
    rgba_row_scalar(picture, row, 0, rgba.data() + row * picture.width * 4);
  }
}

}  // namespace zandrel::media
