#include "python/voice_event_text.h"

namespace zandrel::python {

std::optional<engine::VoiceEvent> read_voice_event(std::string_view json) {
  static_cast<void>(json);
  // The JSON reader joins here once it exists.
  PyErr_SetString(PyExc_ValueError, "Voice-Event: noch nicht unterstützt");
  return std::nullopt;
}

}  // namespace zandrel::python
