#include "engine/voice_error.h"

namespace zandrel::engine {

const std::string& VoiceError::reason() const {
  static const std::string none;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : none;
}

std::string VoiceError::display() const {
  switch (kind_) {
    case Kind::Rejected:
      return "Beitritt abgelehnt: " + reason();
    case Kind::Removed:
      return "aus dem Sprachkanal getrennt";
    case Kind::E2ee:
      return "Verschlüsselung: " + e2ee()->display();
    case Kind::Sfu:
      return "SFU: " + io()->display();
    case Kind::UnexpectedSfuAnswer:
      return "unerwartete Antwort der SFU";
  }
  return {};
}

}  // namespace zandrel::engine
