#pragma once
// An operating-system I/O error as the relay link reports it: either an error number,
// shown as the system's text for it followed by " (os error N)", or a message of its own.

#include <string>
#include <system_error>
#include <utility>

namespace zandrel::engine {

class IoError {
 public:
  // Keeps the error number of a system error; other categories keep their message.
  static IoError from(const std::error_code& error);
  static IoError os(int error_number) { return IoError(error_number, {}); }
  static IoError message(std::string text) { return IoError(0, std::move(text)); }

  // The error number, or 0 for an error that carries only a message.
  [[nodiscard]] int os_error() const { return os_error_; }
  [[nodiscard]] std::string display() const;

 private:
  IoError(int os_error, std::string text) : os_error_(os_error), text_(std::move(text)) {}
  int os_error_;
  std::string text_;
};

}  // namespace zandrel::engine
