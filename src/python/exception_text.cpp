/*
 * Turns a C++ message into a Python string, replacing invalid UTF-8, and sets it as the pending
 * exception.
 */
#include "python/exception_text.h"

#include "python/py_ref.h"

namespace zandrel::python {

void raise_text(PyObject* type, std::string_view message) {
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                  "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

}  // namespace zandrel::python
