#pragma once
// Raising a Python exception with a message made in C++.

#include <Python.h>

#include <string_view>

namespace zandrel::python {

// Sets `type` as the pending exception with `message` as its text, whole: NUL characters
// and everything after them stay in the text. Invalid UTF-8 becomes U+FFFD. If the text
// cannot be made (no memory), that failure is the pending exception instead.
void raise_text(PyObject* type, std::string_view message);

}  // namespace zandrel::python
