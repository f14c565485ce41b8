#pragma once
// The NativeVoice class: one engine per object.

#include <Python.h>

namespace zandrel::python {

// The class object, created on first use; a borrowed reference, or nullptr with an
// exception set.
[[nodiscard]] PyTypeObject* native_voice_type();

}  // namespace zandrel::python
