#pragma once
// Binding Python call arguments to named parameters, with messages worded like the
// interpreter's own. Every parameter may be given by position or by keyword.

#include <Python.h>

#include <cstddef>
#include <span>

namespace zandrel::python {

struct Signature {
  const char* full_name;  // e.g. "NativeVoice.join()"
  std::span<const char* const> parameters;
  std::size_t required;  // the first `required` parameters must be given
};

// Fast-call form. Fills `out` with borrowed references (nullptr for an omitted optional
// parameter). Returns false with TypeError set on a wrong call.
[[nodiscard]] bool bind_arguments(const Signature& signature, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// Tuple-and-dict form, for the constructor.
[[nodiscard]] bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                                  std::span<PyObject*> out);

// Replaces a pending TypeError by "argument '<name>': <message>" with the original as its
// cause; other exceptions are left as they are.
void wrap_argument_error(const char* name);

}  // namespace zandrel::python
