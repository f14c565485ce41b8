#pragma once
// Engine events as the plain dicts that next_event returns.

#include <Python.h>

#include "engine/engine_event.h"

namespace zandrel::python {

// Consumes the event; returns a new dict, or nullptr with an exception set.
[[nodiscard]] PyObject* event_to_dict(engine::EngineEvent event);

// A fresh {"kind": "closed"}.
[[nodiscard]] PyObject* closed_dict();

}  // namespace zandrel::python
