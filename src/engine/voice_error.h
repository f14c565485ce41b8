#pragma once
// The error that ends a voice connection: a refused or removed join, a failed MLS step of a
// voice event, or a failed relay link. Never raised in Python; it becomes a disconnect.

#include <cstdint>
#include <string>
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
  VoiceError(e2ee::E2eeError error)  // NOLINT: implicit, as every E2ee failure passes through
      : kind_(Kind::E2ee), payload_(std::move(error)) {}
  static VoiceError sfu(IoError error) { return VoiceError(Kind::Sfu, std::move(error)); }
  static VoiceError unexpected_sfu_answer() {
    return VoiceError(Kind::UnexpectedSfuAnswer, std::monostate{});
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The gateway's reason text of Rejected; empty for every other kind.
  [[nodiscard]] const std::string& reason() const;
  // The inner errors of E2ee and Sfu; nullptr for the other kinds.
  [[nodiscard]] const e2ee::E2eeError* e2ee() const { return std::get_if<e2ee::E2eeError>(&payload_); }
  [[nodiscard]] const IoError* io() const { return std::get_if<IoError>(&payload_); }

  [[nodiscard]] std::string display() const;

 private:
  using Payload = std::variant<std::monostate, std::string, e2ee::E2eeError, IoError>;
  VoiceError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace zandrel::engine
