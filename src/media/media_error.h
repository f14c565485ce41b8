#pragma once
// The error of the media operations: Opus coding, frame protection, packet parsing and the
// video payload checks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "e2ee/e2ee_error.h"
#include "media/media_packet.h"
#include "media/opus_error.h"

namespace zandrel::media {

class MediaError {
 public:
  enum class Kind : std::uint8_t {
    Codec,
    E2ee,
    Wire,
    NotMedia,
    FrameSize,
    VideoFormat,
    VideoTooLarge,
    StreamMismatch,
  };

  // The error's cause, if it has one.
  using Source = std::variant<std::monostate, const OpusError*, const e2ee::E2eeError*,
                              const WireError*>;

  // The conversions the media code relies on: each wraps its error unchanged.
  MediaError(OpusError error)  // NOLINT: implicit by design
      : kind_(Kind::Codec), inner_(std::move(error)) {}
  MediaError(e2ee::E2eeError error)  // NOLINT: implicit by design
      : kind_(Kind::E2ee), inner_(std::move(error)) {}
  MediaError(WireError error)  // NOLINT: implicit by design
      : kind_(Kind::Wire), inner_(error) {}

  static MediaError not_media() { return MediaError(Kind::NotMedia, 0); }
  static MediaError frame_size(std::size_t samples) { return MediaError(Kind::FrameSize, samples); }
  static MediaError video_format() { return MediaError(Kind::VideoFormat, 0); }
  static MediaError video_too_large(std::size_t bytes) {
    return MediaError(Kind::VideoTooLarge, bytes);
  }
  static MediaError stream_mismatch(std::uint32_t stream) {
    return MediaError(Kind::StreamMismatch, stream);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // FrameSize: the sample count; VideoTooLarge: the byte count; StreamMismatch: the stream.
  [[nodiscard]] std::uint64_t value() const { return value_; }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] Source source() const;

 private:
  MediaError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}

  Kind kind_;
  std::uint64_t value_ = 0;
  std::variant<std::monostate, OpusError, e2ee::E2eeError, WireError> inner_;
};

}  // namespace zandrel::media
