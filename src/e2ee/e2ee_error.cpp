/*
 * Renders an E2eeError in two forms. `display` gives German text for users, nesting the SFrame
 * error's own display. `debug` gives a Kind(value) form, with text escaped by debug_quoted.
 */
#include "e2ee/e2ee_error.h"

#include <fmt/format.h>

#include "common/debug_text.h"

namespace zandrel::e2ee {

std::string E2eeError::display() const {
  switch (kind_) {
    case Kind::Mls:
      return "MLS: " + text_;
    case Kind::UnexpectedMessage:
      return "unerwartete MLS-Nachricht: " + std::string(static_text_);
    case Kind::NotAMember:
      return "nicht mehr Mitglied der Gruppe";
    case Kind::Sframe:
      return "SFrame: " + sframe_.display();
    case Kind::UnknownEpoch:
      // Only the key id's low 4 epoch bits are known here, not the full epoch.
      return fmt::format("unbekannte Epoche (untere Bits {})", value_);
    case Kind::UnknownSender:
      return fmt::format("unbekannter Sprecher {}", value_);
    case Kind::InvalidKeyId:
      // Shown in hex with a 0x prefix, e.g. key id 524288 gives "0x80000"; `debug` prints the same
      // value in decimal.
      return fmt::format("ungültige Key-ID {:#x}", value_);
    case Kind::InvalidContext:
      return fmt::format("ungültiger Kontext {}", value_);
    case Kind::GroupTooLarge:
      return "Gruppe zu groß für die Key-ID";
  }
  // Reached only for a Kind value outside the enumerators, which gives an empty string.
  return {};
}

std::string E2eeError::debug() const {
  switch (kind_) {
    case Kind::Mls:
      // Quoting escapes control characters and quotes in the MLS text, so the debug form stays on
      // one line.
      return "Mls(" + debug_quoted(text_) + ")";
    case Kind::UnexpectedMessage:
      return "UnexpectedMessage(" + debug_quoted(static_text_) + ")";
    case Kind::NotAMember:
      return "NotAMember";
    case Kind::Sframe:
      return "Sframe(" + sframe_.debug() + ")";
    case Kind::UnknownEpoch:
      return fmt::format("UnknownEpoch({})", value_);
    case Kind::UnknownSender:
      return fmt::format("UnknownSender({})", value_);
    case Kind::InvalidKeyId:
      return fmt::format("InvalidKeyId({})", value_);
    case Kind::InvalidContext:
      return fmt::format("InvalidContext({})", value_);
    case Kind::GroupTooLarge:
      return "GroupTooLarge";
  }
  // As in `display`, a Kind outside the enumerators gives an empty string.
  return {};
}

}  // namespace zandrel::e2ee
