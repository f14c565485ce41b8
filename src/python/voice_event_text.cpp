#include "python/voice_event_text.h"

#include <string>

namespace zandrel::python {

std::optional<engine::VoiceEvent> read_voice_event(std::string_view json) {
  auto event = engine::deserialize_voice_event(json);
  if (!event) {
    const std::string message = "Voice-Event: " + event.error().display();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  return std::move(*event);
}

}  // namespace zandrel::python
