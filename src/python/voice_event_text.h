#pragma once
// Reading a gateway voice event from the JSON text Python passes to handle_event.

#include <Python.h>

#include <optional>
#include <string_view>

#include "engine/voice_event.h"

namespace zandrel::python {

// One event followed by nothing but whitespace; otherwise ValueError
// "Voice-Event: <reader's message>" and nullopt.
[[nodiscard]] std::optional<engine::VoiceEvent> read_voice_event(std::string_view json);

}  // namespace zandrel::python
