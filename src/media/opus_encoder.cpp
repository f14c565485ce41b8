/*
 * Creates and drives a libopus encoder for 48 kHz mono VoIP audio. create() wraps the raw encoder
 * in its owning object at once, so every early return destroys it, then applies the settings and
 * fails if libopus rejects any of them. encode() writes one packet into the caller's buffer, and
 * get() reads a setting back.
 */
#include "media/opus_encoder.h"

#include <opus/opus.h>

namespace zandrel::media {

void OpusEncoder::Deleter::operator()(::OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

std::expected<OpusEncoder, MediaError> OpusEncoder::create(std::int32_t bitrate) {
  int error = OPUS_OK;
  ::OpusEncoder* raw = opus_encoder_create(OPUS_SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || raw == nullptr) return std::unexpected(OpusError(error));
  OpusEncoder encoder(raw);
  // All seven ctl calls run before any result is checked. The reported error is the first failing
  // one in this order, and later settings have still been attempted.
  const int settings[] = {
      opus_encoder_ctl(raw, OPUS_SET_BITRATE(bitrate)),
      opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(9)),
      opus_encoder_ctl(raw, OPUS_SET_VBR(1)),
      opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1)),
      opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(5)),
      opus_encoder_ctl(raw, OPUS_SET_DTX(0)),
      opus_encoder_ctl(raw, OPUS_SET_SIGNAL(OPUS_AUTO)),
  };
  for (int result : settings) {
    if (result != OPUS_OK) return std::unexpected(OpusError(result));
  }
  return encoder;
}

std::expected<std::size_t, OpusError> OpusEncoder::encode(std::span<const float> frame,
                                                                std::span<std::uint8_t> out) {
  // The result is the packet length in bytes or a negative libopus error code, for example when
  // out is too small for the packet.
  const opus_int32 n =
      opus_encode_float(encoder_.get(), frame.data(), static_cast<int>(frame.size()), out.data(),
                        static_cast<opus_int32>(out.size()));
  if (n < 0) return std::unexpected(OpusError(n));
  return static_cast<std::size_t>(n);
}

std::int32_t OpusEncoder::get(int request) const {
  opus_int32 value = 0;
  // The ctl result is not checked: value starts at 0 and is returned as the call left it.
  opus_encoder_ctl(encoder_.get(), request, &value);
  return value;
}

}  // namespace zandrel::media
