// The extension module: created once per process, refused in sub-interpreters.
#include <Python.h>

#include <cstdint>

#include "python/native_voice.h"
#include "python/py_ref.h"

namespace zandrel::python {
namespace {

// Module definition with no per-module state and no methods; NativeVoice is attached afterwards by
// module_init.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zandrel_chat_voice",
    "Native Engine für `zandrel_chat.voice`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds the class as attribute NativeVoice and appends its name to `__all__`, creating an empty
// list when the module has none; a non-list `__all__` raises TypeError.
int module_init(PyObject* module) {
  PyTypeObject* type = native_voice_type();
  if (type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetString(PyExc_RuntimeError, "failed to create type object for `NativeVoice`");
    return -1;
  }
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute is recovered from; any other lookup error is returned as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` ist keine Liste");
    return -1;
  }
  PyRef name(PyUnicode_FromString("NativeVoice"));
  if (!name || PyList_Append(all.get(), name.get()) != 0) return -1;
  return PyObject_SetAttrString(module, "NativeVoice", reinterpret_cast<PyObject*>(type));
}

}  // namespace
}  // namespace zandrel::python

PyMODINIT_FUNC PyInit_zandrel_chat_voice(void) {
  using zandrel::python::PyRef;
  // The first interpreter to import the module claims it, and imports from any other interpreter
  // fail with ImportError.
  static std::int64_t first_interpreter = -1;
  static PyObject* module = nullptr;

  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (first_interpreter == -1) {
    first_interpreter = id;
  } else if (id != first_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "zandrel_chat_voice kann nicht in Sub-Interpretern geladen werden");
    return nullptr;
  }
  // One module object per process: repeat imports in the same interpreter get a new reference to
  // the cached one.
  if (module != nullptr) return Py_NewRef(module);

  PyRef created(PyModule_Create(&zandrel::python::module_def));
  if (!created) return nullptr;
  if (zandrel::python::module_init(created.get()) != 0) return nullptr;
  // The cache keeps its own reference, so the object stays alive for the next import to return.
  module = Py_NewRef(created.get());
  return created.release();
}
