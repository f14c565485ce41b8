/*
 * Binds a Python call's positional and keyword arguments to the slots of a Signature, in the
 * vectorcall form and in the tuple-and-dict form. Both forms clear the output slots, copy the
 * positional arguments in order, match each keyword by name, and then check that the required
 * prefix is filled. Every error path raises TypeError in the interpreter's wording and returns
 * false. wrap_argument_error later prefixes a conversion TypeError with the parameter's name.
 */
#include "python/arguments.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "python/exception_text.h"
#include "python/py_ref.h"

namespace zandrel::python {
namespace {

// Always returns false, so callers can return its result directly, e.g. "NativeVoice.join() takes
// from 2 to 3 positional arguments but 4 were given".
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
  const auto max = signature.parameters.size();
  const char* was = given == 1 ? "was" : "were";
  std::string message =
      signature.required == max
          ? fmt::format("{} takes {} positional arguments but {} {} given", signature.full_name,
                        max, given, was)
          : fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                        signature.full_name, signature.required, max, given, was);
  raise_text(PyExc_TypeError, message);
  return false;
}

// Matches one keyword to its parameter; false with TypeError set when it fits none or
// names a parameter that is already given.
bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value,
                  std::span<PyObject*> out) {
  // Linear scan by name; a non-null slot means the parameter was already filled, either by
  // position or by an earlier keyword.
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, signature.parameters[i]) != 0) continue;
    if (out[i] != nullptr) {
      raise_text(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'",
                                              signature.full_name, signature.parameters[i]));
      return false;
    }
    out[i] = value;
    return true;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  // A name that cannot be read as UTF-8 is shown as "?", so the unexpected-keyword TypeError can
  // still be raised.
  if (text == nullptr) {
    PyErr_Clear();
    text = "?";
    size = 1;
  }
  raise_text(PyExc_TypeError,
             fmt::format("{} got an unexpected keyword argument '{}'", signature.full_name,
                         std::string_view(text, static_cast<std::size_t>(size))));
  return false;
}

bool check_missing(const Signature& signature, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  // Only the first `required` slots are checked; optional parameters may stay nullptr.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) missing.push_back(signature.parameters[i]);
  }
  if (missing.empty()) return true;
  std::string message = fmt::format("{} missing {} required positional argument{}: ",
                                    signature.full_name, missing.size(),
                                    missing.size() == 1 ? "" : "s");
  // Joins names like the interpreter: "'a'", "'a' and 'b'", and "'a', 'b', and 'c'", with the
  // comma added only when more than two are missing.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i != 0) {
      if (missing.size() > 2) message.push_back(',');
      message.append(i == missing.size() - 1 ? " and " : " ");
    }
    message.append(fmt::format("'{}'", missing[i]));
  }
  raise_text(PyExc_TypeError, message);
  return false;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
  // Slots must start null so that bind_keyword can spot duplicates and omitted parameters stay
  // nullptr; `out` needs at least as many slots as there are parameters.
  for (auto& slot : out) slot = nullptr;
  if (static_cast<std::size_t>(nargs) > signature.parameters.size()) {
    return too_many_positional(signature, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // In the fast-call form the keyword values follow the positional ones in args, so the k-th
      // name in kwnames belongs to args[nargs + k].
      if (!bind_keyword(signature, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) {
        return false;
      }
    }
  }
  return check_missing(signature, out);
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  for (auto& slot : out) slot = nullptr;
  // A null args tuple counts as no positional arguments.
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (static_cast<std::size_t>(nargs) > signature.parameters.size()) {
    return too_many_positional(signature, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!bind_keyword(signature, key, value, out)) return false;
    }
  }
  return check_missing(signature, out);
}

void wrap_argument_error(const char* name) {
  // Any other pending exception, such as OverflowError, is left unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes value an exception instance, which it must be to be set as the cause; the
  // traceback is attached to it so it survives the fetch.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  // cause now owns the original exception; the type and traceback references are no longer needed.
  PyRef cause(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef text(cause ? PyObject_Str(cause.get()) : nullptr);
  if (!text) return;  // the failure of str() is the pending exception now
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // PyErr_Format leaves only a type and a message, so the new error is fetched and normalised to
  // get an instance; SetCause takes over the reference that release hands it.
  if (value != nullptr) PyException_SetCause(value, cause.release());
  PyErr_Restore(type, value, traceback);
}

}  // namespace zandrel::python
