#pragma once
// The failures that end a voice connection: a voice event that could not be applied or a
// relay link that could not be opened. Only ever turned into a Disconnected event.

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "e2ee/e2ee_error.h"
#include "engine/io_error.h"

namespace zandrel::engine {

class VoiceError {
 public:
  enum class Kind : std::uint8_t { Rejected, Removed, E2ee, Sfu, UnexpectedSfuAnswer };

  static VoiceError rejected(std::string reason) {
    return VoiceError(Kind::Rejected, std::move(reason));
  }
  static VoiceError removed() { return VoiceError(Kind::Removed, std::monostate{}); }
  // Also reachable by implicit conversion, so MLS steps can pass their errors on.
  VoiceError(e2ee::E2eeError error)  // NOLINT: implicit by design
      : kind_(Kind::E2ee), payload_(std::move(error)) {}
  // An operating-system I/O error: rendered as its system text and " (os error N)".
  static VoiceError sfu(std::error_code error);
  static VoiceError sfu(const IoError& error) { return VoiceError(Kind::Sfu, error.display()); }
  // An I/O error without an error number, carrying only its own message.
  static VoiceError sfu_message(std::string message) {
    return VoiceError(Kind::Sfu, std::move(message));
  }
  static VoiceError unexpected_sfu_answer() {
    return VoiceError(Kind::UnexpectedSfuAnswer, std::monostate{});
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Rejected: the gateway's reason text; empty for every other kind.
  [[nodiscard]] const std::string& reason() const;

  [[nodiscard]] std::string display() const;

 private:
  using Payload = std::variant<std::monostate, std::string, e2ee::E2eeError>;
  VoiceError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;  // Rejected: reason; Sfu: the I/O error's text; E2ee: the error
};

}  // namespace zandrel::engine
