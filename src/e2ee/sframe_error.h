#pragma once
// Failures of the SFrame frame protection (RFC 9605): each kind carries the values that
// tell its cause apart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace zandrel::e2ee {

class SframeError {
 public:
  enum class Kind : std::uint8_t {
    ShortBuffer,       // the frame is shorter than the header its config byte announces
    KeyDerivation,     // HKDF of key or salt failed
    Seal,              // AEAD sealing failed
    Authentication,    // AEAD opening failed: tag missing or wrong
    Replay,            // the replay window refused the counter
    CounterExhausted,  // the sender's counter reached its maximum
  };
  enum class ReplayKind : std::uint8_t { Duplicate, TooOld };

  static SframeError short_buffer(std::size_t length) {
    return SframeError(Kind::ShortBuffer, length, 0);
  }
  // `detail` is an optional lower-level reason, shown after the kind's text.
  static SframeError key_derivation(std::string detail = {}) {
    return SframeError(Kind::KeyDerivation, 0, 0, std::move(detail));
  }
  static SframeError seal(std::string detail = {}) {
    return SframeError(Kind::Seal, 0, 0, std::move(detail));
  }
  static SframeError authentication() { return SframeError(Kind::Authentication, 0, 0); }
  static SframeError replay(ReplayKind replay_kind, std::uint64_t key_id, std::uint64_t counter) {
    SframeError e(Kind::Replay, key_id, counter);
    e.replay_kind_ = replay_kind;
    return e;
  }
  static SframeError counter_exhausted(std::uint64_t max_counter) {
    return SframeError(Kind::CounterExhausted, max_counter, 0);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // ShortBuffer: the frame's length in bytes.
  [[nodiscard]] std::uint64_t length() const { return first_; }
  // Replay: which rule refused the frame, and its key id and counter.
  [[nodiscard]] ReplayKind replay_kind() const { return replay_kind_; }
  [[nodiscard]] std::uint64_t key_id() const { return first_; }
  [[nodiscard]] std::uint64_t counter() const { return second_; }
  // CounterExhausted: the counter limit that was reached.
  [[nodiscard]] std::uint64_t max_counter() const { return first_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const SframeError&, const SframeError&) = default;

 private:
  SframeError(Kind kind, std::uint64_t first, std::uint64_t second, std::string detail = {})
      : kind_(kind), first_(first), second_(second), detail_(std::move(detail)) {}

  Kind kind_;
  ReplayKind replay_kind_ = ReplayKind::Duplicate;
  std::uint64_t first_;
  std::uint64_t second_;
  std::string detail_;
};

}  // namespace zandrel::e2ee
