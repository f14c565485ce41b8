/*
 * Turns an SframeError into text in two forms: display() gives a message for people, and debug()
 * gives a struct-like form that names the kind and its fields. Both switch on the kind and read
 * the shared first_ and second_ slots as the matching factory filled them. The detail text is
 * added only when it is not empty.
 */
#include "e2ee/sframe_error.h"

#include "common/debug_text.h"

namespace zandrel::e2ee {
namespace {

// Adds ": detail" only when a detail was given, so an error built without one shows just the
// kind's text.
std::string with_detail(std::string text, const std::string& detail) {
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

std::string SframeError::display() const {
  using std::to_string;
  // first_ is the length for ShortBuffer, the key id for Replay and the limit for
  // CounterExhausted; only Replay reads second_.
  switch (kind_) {
    case Kind::ShortBuffer:
      return "Puffer zu kurz (" + to_string(first_) + " Byte)";
    case Kind::KeyDerivation:
      return with_detail("Schlüsselableitung fehlgeschlagen", detail_);
    case Kind::Seal:
      return with_detail("Versiegeln fehlgeschlagen", detail_);
    case Kind::Authentication:
      return "Authentifizierung fehlgeschlagen";
    case Kind::Replay:
      return (replay_kind_ == ReplayKind::Duplicate ? "Wiederholung" : "zu alt") +
             std::string(" (Key-ID ") + to_string(first_) + ", Zähler " + to_string(second_) +
             ")";
    case Kind::CounterExhausted:
      return "Zähler erschöpft (Höchstwert " + to_string(first_) + ")";
  }
  // Reached only when kind_ holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

std::string SframeError::debug() const {
  using std::to_string;
  // With a detail the name is followed by the detail passed through debug_quoted in parentheses;
  // without one it is the bare name, e.g. "Seal".
  const auto detail_debug = [this](const char* name) {
    return detail_.empty() ? std::string(name) : std::string(name) + "(" + debug_quoted(detail_) + ")";
  };
  switch (kind_) {
    case Kind::ShortBuffer:
      return "ShortBuffer { length: " + to_string(first_) + " }";
    case Kind::KeyDerivation:
      return detail_debug("KeyDerivation");
    case Kind::Seal:
      return detail_debug("Seal");
    case Kind::Authentication:
      return "Authentication";
    case Kind::Replay:
      // For example, replay(TooOld, 3, 17) gives "Replay { kind: TooOld, key_id: 3, counter: 17
      // }".
      return std::string("Replay { kind: ") +
             (replay_kind_ == ReplayKind::Duplicate ? "Duplicate" : "TooOld") +
             ", key_id: " + to_string(first_) + ", counter: " + to_string(second_) + " }";
    case Kind::CounterExhausted:
      return "CounterExhausted { max_counter: " + to_string(first_) + " }";
  }
  return {};
}

}  // namespace zandrel::e2ee
