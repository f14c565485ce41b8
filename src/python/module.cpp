// Placeholder module until the binding is built; its owner replaces the whole file.
#include <Python.h>

static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "zandrel_chat_voice", nullptr, 0,
                                 nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_zandrel_chat_voice(void) { return PyModuleDef_Init(&module_def); }
