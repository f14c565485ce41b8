/*
 * Builds the error from a libopus code, stores opus_strerror's text for it, and formats the code
 * and the quoted message for debugging.
 */
#include "media/opus_error.h"

#include <opus.h>

#include "common/debug_text.h"

namespace zandrel::media {

OpusError::OpusError(int code) : code_(code), message_(opus_strerror(code)) {}

std::string OpusError::debug() const {
  return "OpusError { code: " + std::to_string(code_) + ", message: " + debug_quoted(message_) +
         " }";
}

}  // namespace zandrel::media
