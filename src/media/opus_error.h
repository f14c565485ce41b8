#pragma once
// A failure reported by the Opus codec: its error code and the codec's own message.

#include <string>

namespace zandrel::media {

class OpusError {
 public:
  // `code` is one of libopus's negative OPUS_* error codes.
  explicit OpusError(int code);

  [[nodiscard]] int code() const { return code_; }
  // The codec's message for the code (opus_strerror).
  [[nodiscard]] const std::string& display() const { return message_; }
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const OpusError&, const OpusError&) = default;

 private:
  int code_;
  std::string message_;
};

}  // namespace zandrel::media
