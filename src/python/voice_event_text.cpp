/*
 * Deserialises one voice event, turning a reader error into a ValueError whose message carries a
 * prefix.
 */
#include "python/voice_event_text.h"

#include <string>

#include "python/exception_text.h"

namespace zandrel::python {

std::optional<engine::VoiceEvent> read_voice_event(std::string_view json) {
  auto event = engine::deserialize_voice_event(json);
  if (!event) {
    raise_text(PyExc_ValueError, "Voice-Event: " + event.error().display());
    return std::nullopt;
  }
  return std::move(*event);
}

}  // namespace zandrel::python
