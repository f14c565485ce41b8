/*
 * Wraps the OpenH264 decoder API. new_h264_decoder creates and configures an ISVCDecoder held in a
 * unique_ptr, whose deleter uninitialises and then destroys it. decode_h264 feeds one access unit
 * at a time through DecodeFrameNoDelay and converts each finished I420 picture to RGBA. The
 * decoder passed to decode_h264 is expected to come from new_h264_decoder.
 */
#include "engine/h264_decoder.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>

#include "media/color_conversion.h"

namespace zandrel::engine {

void WelsDecoderDeleter::operator()(ISVCDecoder* decoder) const {
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

std::expected<H264Decoder, std::string> new_h264_decoder() {
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) {
    return std::unexpected(std::string("Decoder creation failed"));
  }
  // The handle is owned before any further call, so every early return below releases the decoder
  // through the deleter.
  H264Decoder decoder;
  decoder.decoder.reset(raw);
  int trace_level = WELS_LOG_QUIET;
  // Quiet before initialising too, or the library prints while it sets up.
  (void)raw->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace_level);
  SDecodingParam params;
  // Zeroed parameters leave every decoding setting at the library's default.
  std::memset(&params, 0, sizeof params);
  if (const long rc = raw->Initialize(&params); rc != 0) {
    return std::unexpected(fmt::format("Decoder Initialize failed: {}", rc));
  }
  int threads = 0;
  int concealment = ERROR_CON_DISABLE;
  // The trace level is applied again after Initialize, alongside thread count and concealment. Any
  // non-zero return code aborts creation, and the decoder is destroyed on that return.
  for (auto [option, value] : {std::pair{DECODER_OPTION_TRACE_LEVEL, &trace_level},
                               std::pair{DECODER_OPTION_NUM_OF_THREADS, &threads},
                               std::pair{DECODER_OPTION_ERROR_CON_IDC, &concealment}}) {
    if (const long rc = raw->SetOption(option, value); rc != 0) {
      return std::unexpected(fmt::format("Decoder SetOption failed: {}", rc));
    }
  }
  return decoder;
}

std::expected<std::optional<DecodedImage>, std::string> decode_h264(
    H264Decoder& decoder, std::span<const std::uint8_t> access_unit) {
  // The library takes the length as an int, so larger spans are refused before the cast.
  if (access_unit.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("access unit too large"));
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  const DECODING_STATE state = decoder.decoder->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  if (state != dsErrorFree) return std::unexpected(fmt::format("decoding failed: {}", static_cast<int>(state)));
  // Any buffer status other than 1 means no picture is ready yet. This is reported as an empty
  // result, not as an error.
  if (info.iBufferStatus != 1) return std::nullopt;
  const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
  // A picture with a non-positive size or a missing plane is treated as no picture.
  if (picture.iWidth <= 0 || picture.iHeight <= 0 || planes[0] == nullptr ||
      planes[1] == nullptr || planes[2] == nullptr) {
    return std::nullopt;
  }
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(picture.iWidth);
  image.height = static_cast<std::uint32_t>(picture.iHeight);
  // A 640x360 picture needs 640*360*4 = 921,600 bytes. The size_t first operand keeps the product
  // from being computed in 32 bits.
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  // The luma stride comes from iStride[0], and both chroma planes use iStride[1].
  media::i420_to_rgba({planes[0], planes[1], planes[2],
                       static_cast<std::size_t>(picture.iStride[0]),
                       static_cast<std::size_t>(picture.iStride[1]), image.width, image.height},
                      image.rgba);
  return image;
}

}  // namespace zandrel::engine
