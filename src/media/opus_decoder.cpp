/*
 * Wraps a libopus decoder for 48 kHz mono in an owning unique_ptr. decode, decode_fec and conceal
 * all go through run() and differ only in what they pass. decode sends the packet with FEC flag 0,
 * decode_fec sends the next packet with flag 1, and conceal sends a null packet of length 0.
 * new_opus_decoder creates the codec state and turns a creation failure into a MediaError.
 */
#include "media/opus_decoder.h"

#include <opus.h>

#include <climits>

namespace zandrel::media {
namespace {

// libopus takes int lengths; anything beyond that cannot be a packet we would decode.
std::expected<std::size_t, OpusError> run(::OpusDecoder* decoder, const std::uint8_t* data,
                                          std::size_t length, std::span<float> out, int fec) {
  // Lengths above INT_MAX are rejected with OPUS_BAD_ARG before the narrowing casts below could
  // change their value.
  if (length > INT_MAX || out.size() > INT_MAX) return std::unexpected(OpusError(OPUS_BAD_ARG));
  const int written =
      opus_decode_float(decoder, data, static_cast<opus_int32>(length), out.data(),
                        static_cast<int>(out.size()), fec);
  // A negative result is a libopus error code. Otherwise it is the number of samples decoded per
  // channel, which for mono equals the floats written.
  if (written < 0) return std::unexpected(OpusError(written));
  return static_cast<std::size_t>(written);
}

}  // namespace

void OpusDecoder::Free::operator()(::OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

std::expected<std::size_t, OpusError> OpusDecoder::decode(std::span<const std::uint8_t> packet,
                                                          std::span<float> out) {
  return run(decoder_.get(), packet.data(), packet.size(), out, 0);
}

std::expected<std::size_t, OpusError> OpusDecoder::decode_fec(
    std::span<const std::uint8_t> next_packet, std::span<float> out) {
  return run(decoder_.get(), next_packet.data(), next_packet.size(), out, 1);
}

std::expected<std::size_t, OpusError> OpusDecoder::conceal(std::span<float> out) {
  // A null packet makes libopus produce out.size() samples of concealment.
  return run(decoder_.get(), nullptr, 0, out, 0);
}

std::expected<OpusDecoder, MediaError> new_opus_decoder() {
  int error = OPUS_OK;
  std::unique_ptr<::OpusDecoder, OpusDecoder::Free> decoder(
      opus_decoder_create(48000, 1, &error));
  // A null decoder whose error is still OPUS_OK is reported as OPUS_ALLOC_FAIL, so the returned
  // error never carries OPUS_OK.
  if (error != OPUS_OK || !decoder) {
    return std::unexpected(MediaError(OpusError(error != OPUS_OK ? error : OPUS_ALLOC_FAIL)));
  }
  return OpusDecoder(std::move(decoder));
}

}  // namespace zandrel::media
