/*
 * Converts std::error_code into IoError and formats IoError for display.
 */
#include "engine/io_error.h"

#include <asio/error.hpp>
#include <fmt/format.h>

namespace zandrel::engine {

IoError IoError::from(const std::error_code& error) {
  // Asio reports system errors in a category of its own.
  const bool system = error.category() == std::system_category() ||
                      error.category() == asio::error::get_system_category();
  // A zero value in a system category falls through to the message branch, so os_error() stays 0
  // only for message-only errors.
  if (system && error.value() != 0) {
    return os(error.value());
  }
  return message(error.message());
}

std::string IoError::display() const {
  if (os_error_ == 0) return text_;
  // An error number N is shown as the system's text for N, followed by " (os error N)".
  return fmt::format("{} (os error {})", std::system_category().message(os_error_), os_error_);
}

}  // namespace zandrel::engine
