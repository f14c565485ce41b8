#pragma once
// The error of the end-to-end encryption: MLS operations and SFrame protection.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "e2ee/sframe_error.h"
#include "mls/error.h"

namespace zandrel::e2ee {

class E2eeError {
 public:
  enum class Kind : std::uint8_t {
    Mls,
    UnexpectedMessage,
    NotAMember,
    Sframe,
    UnknownEpoch,
    UnknownSender,
    InvalidKeyId,
    InvalidContext,
    GroupTooLarge,
  };

  // Keeps the MLS library's display text only, rendered now.
  E2eeError(const mls::Error& error) : E2eeError(Kind::Mls) {  // NOLINT: implicit by design
    text_ = error.display();
  }
  E2eeError(SframeError error) : E2eeError(Kind::Sframe) {  // NOLINT: implicit by design
    sframe_ = std::move(error);
  }

  static E2eeError mls(std::string text) {
    E2eeError e(Kind::Mls);
    e.text_ = std::move(text);
    return e;
  }
  // `expected` names what should have arrived, e.g. "Commit erwartet"; it must be static.
  static E2eeError unexpected_message(std::string_view expected) {
    E2eeError e(Kind::UnexpectedMessage);
    e.static_text_ = expected;
    return e;
  }
  static E2eeError not_a_member() { return E2eeError(Kind::NotAMember); }
  static E2eeError unknown_epoch(std::uint64_t low_bits) {
    return E2eeError(Kind::UnknownEpoch, low_bits);
  }
  static E2eeError unknown_sender(std::uint64_t leaf_index) {
    return E2eeError(Kind::UnknownSender, leaf_index);
  }
  static E2eeError invalid_key_id(std::uint64_t key_id) {
    return E2eeError(Kind::InvalidKeyId, key_id);
  }
  static E2eeError invalid_context(std::uint64_t context_id) {
    return E2eeError(Kind::InvalidContext, context_id);
  }
  static E2eeError group_too_large() { return E2eeError(Kind::GroupTooLarge); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Mls: the stored text; UnexpectedMessage: what was expected; otherwise empty.
  [[nodiscard]] std::string_view text() const {
    return kind_ == Kind::Mls ? std::string_view(text_) : static_text_;
  }
  // UnknownEpoch, UnknownSender, InvalidKeyId, InvalidContext: the number carried.
  [[nodiscard]] std::uint64_t value() const { return value_; }
  // Sframe: the inner error; nullptr for every other kind.
  [[nodiscard]] const SframeError* sframe() const {
    return kind_ == Kind::Sframe ? &sframe_ : nullptr;
  }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  // The error's cause: the inner SFrame error for Sframe, nullptr otherwise.
  [[nodiscard]] const SframeError* source() const { return sframe(); }

  friend bool operator==(const E2eeError&, const E2eeError&) = default;

 private:
  explicit E2eeError(Kind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}

  Kind kind_;
  std::uint64_t value_ = 0;
  std::string text_;
  std::string_view static_text_;
  SframeError sframe_ = SframeError::authentication();
};

}  // namespace zandrel::e2ee
