/*
 * Renders a MediaError as text and exposes its wrapped cause. display() gives a German message for
 * users, and for Codec, E2ee and Wire it puts the inner error's own display text after a prefix.
 * debug() gives a structural form that nests the inner error's debug text. source() returns a
 * pointer into the stored variant, or monostate when there is no cause.
 */
#include "media/media_error.h"

namespace zandrel::media {

std::string MediaError::display() const {
  using std::to_string;
  // The public constructors set kind_ and the variant's alternative together, so each std::get
  // below reads the alternative that its kind stored.
  switch (kind_) {
    case Kind::Codec:
      return "Opus: " + std::get<OpusError>(inner_).display();
    case Kind::E2ee:
      return "Verschlüsselung: " + std::get<e2ee::E2eeError>(inner_).display();
    case Kind::Wire:
      return "Paketformat: " + std::get<WireError>(inner_).display();
    case Kind::NotMedia:
      return "kein Media-Paket";
    case Kind::FrameSize:
      // value_ holds the count passed to frame_size(), so 480 reads "Frame hat 480 statt 960
      // Samples".
      return "Frame hat " + to_string(value_) + " statt 960 Samples";
    case Kind::VideoFormat:
      return "ungültiges Videobild";
    case Kind::VideoTooLarge:
      return "Videobild mit " + to_string(value_) + " Byte ist zu groß";
    case Kind::StreamMismatch:
      return "Stream " + to_string(value_) + " gehört zu einem anderen Sprecher";
  }
  // Reached only for a kind_ outside the enumerators, and yields an empty string.
  return {};
}

std::string MediaError::debug() const {
  using std::to_string;
  switch (kind_) {
    case Kind::Codec:
      return "Codec(" + std::get<OpusError>(inner_).debug() + ")";
    case Kind::E2ee:
      return "E2ee(" + std::get<e2ee::E2eeError>(inner_).debug() + ")";
    case Kind::Wire:
      return "Wire(" + std::get<WireError>(inner_).debug() + ")";
    case Kind::NotMedia:
      return "NotMedia";
    case Kind::FrameSize:
      return "FrameSize(" + to_string(value_) + ")";
    case Kind::VideoFormat:
      return "VideoFormat";
    case Kind::VideoTooLarge:
      return "VideoTooLarge(" + to_string(value_) + ")";
    case Kind::StreamMismatch:
      return "StreamMismatch { stream: " + to_string(value_) + " }";
  }
  return {};
}

// The pointers point into inner_, so they stay valid only while this MediaError lives unchanged.
MediaError::Source MediaError::source() const {
  switch (kind_) {
    case Kind::Codec:
      return &std::get<OpusError>(inner_);
    case Kind::E2ee:
      return &std::get<e2ee::E2eeError>(inner_);
    case Kind::Wire:
      return &std::get<WireError>(inner_);
    default:
      return std::monostate{};
  }
}

}  // namespace zandrel::media
