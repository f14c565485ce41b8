/*
 * Encodes RGBA images to H.264 through the OpenH264 encoder API, keeping one encoder entry per
 * video source in a map. encode_video_frame checks the image size and makes a fresh entry when the
 * source has none or its size changed. It then converts the image to I420, initialises the encoder
 * on first use, encodes, and copies every layer's NAL bytes into one EncodedVideoFrame.
 * request_keyframe only sets a flag, which the next encode call consumes. h264_encoder_params
 * builds the parameter block that initialize hands to the library.
 */
#include "media/h264_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "media/color_conversion.h"

namespace zandrel::media {

// This also runs for entries that were never initialised, since Uninitialize is called
// unconditionally.
void WelsEncoderDeleter::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

void request_keyframe(H264EncoderMap& encoders, VideoSource source) {
  // A source without an entry needs nothing, because a new entry starts with force_keyframe set.
  if (auto it = encoders.find(source); it != encoders.end()) it->second.force_keyframe = true;
}

SEncParamExt h264_encoder_params(ISVCEncoder& encoder,
                                 const H264EncoderConfiguration& configuration,
                                 std::uint32_t width, std::uint32_t height) {
  SEncParamExt params;
  // Zeroed first so that any field the defaults leave untouched is zero.
  std::memset(&params, 0, sizeof params);
  encoder.GetDefaultParams(&params);
  const bool camera = configuration.source == VideoSource::Camera;
  // On the initialize path the bitrate was already checked to be at most INT_MAX, so this cast
  // fits.
  const int bitrate = static_cast<int>(configuration.bitrate);
  params.iUsageType = camera ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
  params.iPicWidth = static_cast<int>(width);
  params.iPicHeight = static_cast<int>(height);
  params.iTargetBitrate = bitrate;
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = configuration.max_frame_rate;
  params.iTemporalLayerNum = 1;
  params.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = configuration.max_frame_rate;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_5_1;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  layer.bVideoSignalTypePresent = false;
  layer.bColorDescriptionPresent = false;
  params.iComplexityMode = MEDIUM_COMPLEXITY;
  // Five seconds of frames, for example 150 at 30 fps. The min keeps very large frame rates from
  // overflowing the unsigned conversion.
  params.uiIntraPeriod = static_cast<unsigned int>(
      std::min(5.0 * configuration.max_frame_rate, static_cast<double>(UINT_MAX)));
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.bEnableFrameSkip = false;
  params.iMaxQp = 51;
  params.iMinQp = 0;
  params.bEnableLongTermReference = false;
  params.iLtrMarkPeriod = 30;
  params.iMultipleThreadIdc = 0;
  params.iLoopFilterDisableIdc = 0;
  params.bEnableDenoise = false;
  params.bEnableBackgroundDetection = camera;
  params.bEnableAdaptiveQuant = camera;
  params.bEnableSceneChangeDetect = true;
  return params;
}

namespace {

std::expected<H264Encoder, std::string> new_encoder(VideoSource source, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t fps,
                                                    std::uint32_t bitrate) {
  ISVCEncoder* raw = nullptr;
  // Failing here leaves nothing to destroy, because no entry owns the pointer yet.
  if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) {
    return std::unexpected(std::string("Encoder creation failed"));
  }
  H264Encoder entry;
  // The entry owns the encoder from here, so any later failure destroys it through the deleter.
  entry.encoder.reset(raw);
  // Quiet from the start: the library would otherwise print warnings while initialising.
  int trace_level = WELS_LOG_QUIET;
  (void)raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
  // An fps of 0 becomes 1, which keeps max_frame_rate and the intra period non-zero.
  entry.configuration = {source, bitrate, static_cast<float>(std::max(fps, 1u))};
  // Origin of the millisecond picture timestamps, so each new entry starts again at 0.
  entry.created_at = std::chrono::steady_clock::now();
  entry.width = width;
  entry.height = height;
  entry.force_keyframe = true;
  return entry;
}

std::expected<void, std::string> initialize(H264Encoder& entry) {
  const std::uint32_t larger = std::max(entry.width, entry.height);
  const std::uint32_t smaller = std::min(entry.width, entry.height);
  // The check is independent of orientation. 2160x3840 passes, while 3000x3000 fails because its
  // smaller side exceeds 2160.
  if (larger > 3840 || smaller > 2160) {
    return std::unexpected(
        std::string("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
  }
  if (entry.configuration.bitrate > static_cast<std::uint32_t>(INT_MAX)) {
    return std::unexpected(fmt::format("Bitrate {} too large", entry.configuration.bitrate));
  }
  ISVCEncoder& encoder = *entry.encoder;
  const SEncParamExt params =
      h264_encoder_params(encoder, entry.configuration, entry.width, entry.height);
  if (const int rc = encoder.InitializeExt(&params); rc != 0) {
    return std::unexpected(fmt::format("InitializeExt failed: {}", rc));
  }
  int trace_level = WELS_LOG_QUIET;
  if (const int rc = encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level); rc != 0) {
    return std::unexpected(fmt::format("SetOption(trace level) failed: {}", rc));
  }
  // Matches the Y, U, V buffer that rgba_to_i420 fills.
  int format = videoFormatI420;
  if (const int rc = encoder.SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    return std::unexpected(fmt::format("SetOption(data format) failed: {}", rc));
  }
  // On any earlier failure this stays false, and the next call with the same size retries
  // initialize on the same encoder.
  entry.initialized = true;
  return {};
}

}  // namespace

std::expected<std::optional<EncodedVideoFrame>, std::string> encode_video_frame(
    H264EncoderMap& encoders, VideoSource source, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint8_t> rgba, std::uint32_t timestamp, std::uint32_t fps,
    std::uint32_t bitrate) {
  // The caller promises this; a violation must not read past the image.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 ||
      rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(std::string("invalid image size"));
  }

  auto it = encoders.find(source);
  // fps and bitrate are only read when an entry is made, so changing them without a size change
  // keeps the old configuration. A size change replaces the entry, destroying the old encoder.
  if (it == encoders.end() || it->second.width != width || it->second.height != height) {
    auto created = new_encoder(source, width, height, fps, bitrate);
    if (!created) return std::unexpected(std::move(created.error()));
    it = encoders.insert_or_assign(source, std::move(*created)).first;
  }
  H264Encoder& entry = it->second;

  if (entry.force_keyframe) {
    // Cleared before any later step can fail, so a request is used up even by a failed encode.
    entry.force_keyframe = false;
    // Before initialisation this does nothing; the first picture is an IDR anyway.
    (void)entry.encoder->ForceIntraFrame(true);
  }

  std::vector<std::uint8_t> i420(i420_size(width, height));
  rgba_to_i420(rgba, width, height, i420);

  // Library timestamps are measured from entry creation. The caller's 90 kHz timestamp is only
  // copied into the output.
  const auto elapsed = std::chrono::steady_clock::now() - entry.created_at;
  const long long picture_ms =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  if (!entry.initialized) {
    if (auto done = initialize(entry); !done) return std::unexpected(std::move(done.error()));
  }

  SSourcePicture picture;
  std::memset(&picture, 0, sizeof picture);
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = static_cast<int>(width);
  // Chroma rows are half width. For 640x480, U starts at 307200 and V at 384000, ending at 460800,
  // which equals i420_size.
  picture.iStride[1] = static_cast<int>(width / 2);
  picture.iStride[2] = static_cast<int>(width / 2);
  picture.pData[0] = i420.data();
  picture.pData[1] = i420.data() + std::size_t{width} * height;
  picture.pData[2] = picture.pData[1] + std::size_t{width / 2} * (height / 2);
  picture.iPicWidth = static_cast<int>(width);
  picture.iPicHeight = static_cast<int>(height);
  picture.uiTimeStamp = picture_ms;
  if (const int rc = entry.encoder->EncodeFrame(&picture, &entry.bitstream); rc != 0) {
    return std::unexpected(fmt::format("EncodeFrame failed: {}", rc));
  }

  const SFrameBSInfo& bs = entry.bitstream;
  // Skipped or other non-picture frame types yield no frame, not an error.
  switch (bs.eFrameType) {
    case videoFrameTypeIDR:
    case videoFrameTypeI:
    case videoFrameTypeP:
    case videoFrameTypeIPMixed:
      break;
    default:
      return std::nullopt;
  }
  // IPMixed counts as a non-key picture.
  const bool keyframe = bs.eFrameType == videoFrameTypeIDR || bs.eFrameType == videoFrameTypeI;

  // Clamped so a bad layer count cannot index past sLayerInfo.
  const int layers = std::clamp(bs.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  std::size_t total = 0;
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = bs.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n) total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  }
  // Output with no bytes is treated as no picture.
  if (total == 0) return std::nullopt;

  EncodedVideoFrame frame;
  frame.codec = H264_CODEC;
  frame.data.reserve(total);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = bs.sLayerInfo[l];
    std::size_t layer_bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) layer_bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    // Each layer's NAL units are copied as one run starting at pBsBuf. This copy must happen
    // before the next EncodeFrame call reuses the library's buffers.
    frame.data.insert(frame.data.end(), layer.pBsBuf, layer.pBsBuf + layer_bytes);
  }
  frame.timestamp = timestamp;
  // Fits in 16 bits because initialize limited every side to 3840.
  frame.width = static_cast<std::uint16_t>(width);
  frame.height = static_cast<std::uint16_t>(height);
  frame.keyframe = keyframe;
  return frame;
}

}  // namespace zandrel::media
