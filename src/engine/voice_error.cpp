/*
 * Builds and renders voice errors: sfu turns a std::error_code into an IoError, preferring the raw
 * errno for nonzero generic codes, reason yields a rejection's text, and display gives a German
 * message for each kind.
 */
#include "engine/voice_error.h"

namespace zandrel::engine {

VoiceError VoiceError::sfu(std::error_code error) {
  // Error numbers of the generic category are the same errno values on Linux.
  if (error.category() == std::generic_category() && error.value() != 0) {
    return sfu(IoError::os(error.value()));
  }
  return sfu(IoError::from(error));
}

const std::string& VoiceError::reason() const {
  static const std::string none;
  // Other kinds get a static empty string, so the returned reference stays valid.
  if (kind_ != Kind::Rejected) return none;
  return std::get<std::string>(payload_);
}

std::string VoiceError::display() const {
  switch (kind_) {
    case Kind::Rejected:
      return "Beitritt abgelehnt: " + std::get<std::string>(payload_);
    case Kind::Removed:
      return "aus dem Sprachkanal getrennt";
    case Kind::E2ee:
      return "Verschlüsselung: " + std::get<e2ee::E2eeError>(payload_).display();
    case Kind::Sfu:
      return "SFU: " + std::get<std::string>(payload_);
    case Kind::UnexpectedSfuAnswer:
      return "unerwartete Antwort der SFU";
  }
  return {};
}

}  // namespace zandrel::engine
