/*
 * Turns Python objects into fixed-width integers, booleans, strings, byte vectors, float sample
 * vectors and seconds. Integers go through __index__ into a signed 64-bit value and are then
 * range-checked against the target type. Sequences are converted item by item through one shared
 * loop, which refuses str. Samples take a fast path through the buffer protocol when the buffer
 * holds native float32 data, and otherwise fall back to that same loop. Every failure leaves a
 * Python exception set, and any lookup error met while building a message is cleared first.
 */
#include "python/argument_kinds.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "python/exception_text.h"
#include "python/py_ref.h"

namespace zandrel::python {
namespace {

constexpr char TOO_SMALL[] = "number too small to fit in target type";
constexpr char TOO_LARGE[] = "number too large to fit in target type";

// Used only to build messages, so a failed name lookup is cleared and turned into "?" rather than
// replacing the TypeError that is about to be raised.
std::string type_name(PyObject* object) {
  PyRef name(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// An integer index as a signed 64-bit value; the interpreter's errors otherwise.
std::optional<long long> to_i64(PyObject* object) {
  PyRef index(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is a valid result as well, so only -1 together with a pending error means failure; values
  // outside long long raise OverflowError here.
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> to_ranged(PyObject* object) {
  const auto value = to_i64(object);
  if (!value) return std::nullopt;
  // Both limits are widened to long long before comparing, e.g. for uint16_t, 70000 > 65535 gives
  // TOO_LARGE and -1 < 0 gives TOO_SMALL, each as OverflowError.
  if (*value < static_cast<long long>(std::numeric_limits<T>::min())) {
    PyErr_SetString(PyExc_OverflowError, TOO_SMALL);
    return std::nullopt;
  }
  if (*value > static_cast<long long>(std::numeric_limits<T>::max())) {
    PyErr_SetString(PyExc_OverflowError, TOO_LARGE);
    return std::nullopt;
  }
  return static_cast<T>(*value);
}

// Recognises numpy's boolean scalar by its type's __module__ and __name__, so numpy need not be
// imported; both the names "bool_" and "bool" are accepted.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Whether a buffer format describes one native float32.
bool is_native_float_format(const char* format) {
  if (format == nullptr) return false;
  std::string_view f(format);
  if (f == "f") return true;
  // Otherwise a one-character byte-order prefix followed by 'f': '@' and '=' are native, and '<'
  // or '>' is accepted only when it matches this machine's endianness.
  if (f.size() != 2 || f[1] != 'f') return false;
  const char native = std::endian::native == std::endian::little ? '<' : '>';
  return f[0] == '@' || f[0] == '=' || f[0] == native;
}

// Copies a float32 buffer in row-major order; nullopt (no exception) when the object
// offers no suitable buffer, nullopt with an exception when the copy fails.
std::optional<std::vector<float>> samples_from_buffer(PyObject* object, bool& failed) {
  failed = false;
  Py_buffer view;
  // PyBUF_RECORDS_RO asks for format, shape and strides; an object that cannot give them is not an
  // error here, so the error is cleared and the caller falls back to the sequence path.
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::vector<float>> samples;
  // The alignment check keeps the direct float reads on the contiguous path aligned; any mismatch
  // leaves samples empty with no exception, which sends the caller to the sequence path.
  if (view.itemsize == 4 && is_native_float_format(view.format) && view.shape != nullptr &&
      view.strides != nullptr && reinterpret_cast<std::uintptr_t>(view.buf) % 4 == 0) {
    // len is the total byte count over all dimensions, e.g. a 2x3 float32 array has len 24 and
    // gives 6 samples.
    const auto count = static_cast<std::size_t>(view.len) / 4;
    if (PyBuffer_IsContiguous(&view, 'C')) {
      const auto* first = static_cast<const float*>(view.buf);
      samples.emplace(first, first + count);
    } else {
      // Strided views are gathered into row-major order by the interpreter; a failure here sets
      // failed, so the caller reports the error instead of retrying as a sequence.
      std::vector<float> out(count);
      if (PyBuffer_ToContiguous(out.data(), &view, view.len, 'C') == 0) {
        samples = std::move(out);
      } else {
        failed = true;
      }
    }
  }
  // Released on every path once the view was obtained, including the failed copy.
  PyBuffer_Release(&view);
  return samples;
}

// Rounds to the nearest float, overflowing to infinity as IEEE 754 does (a plain cast of an
// out-of-range double is undefined).
float nearest_float(double value) {
  constexpr double max = std::numeric_limits<float>::max();
  // Doubles in (max, overflow) round to max; at overflow itself the tie goes to infinity, because
  // max has an odd last digit and ties go to the even neighbour.
  constexpr double overflow = max + 0x1p103;  // half a unit in the last place above max
  if (value >= overflow) return std::numeric_limits<float>::infinity();
  if (value <= -overflow) return -std::numeric_limits<float>::infinity();
  if (value > max) return std::numeric_limits<float>::max();
  if (value < -max) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// The items of any sequence but a str, each converted by `convert` (which sets the Python
// exception when it fails).
template <class T, class Convert>
std::optional<std::vector<T>> sequence_items(PyObject* object, const char* str_refused,
                                             Convert convert) {
  // A str is itself a sequence of one-character strs, so it would otherwise be accepted item by
  // item.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, str_refused);
    return std::nullopt;
  }
  if (!PySequence_Check(object)) {
    raise_cannot_cast(object, "Sequence");
    return std::nullopt;
  }
  // The size serves only for reserve; the items actually stored are those the iterator yields.
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) return std::nullopt;
  std::vector<T> items;
  items.reserve(static_cast<std::size_t>(length));
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  // PyIter_Next returns null both at the end and on error, which the PyErr_Occurred check after
  // the loop tells apart.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    const std::optional<T> value = convert(item.get());
    if (!value) return std::nullopt;
    items.push_back(*value);
  }
  if (PyErr_Occurred()) return std::nullopt;
  return items;
}

}  // namespace

void raise_cannot_cast(PyObject* object, const char* expected) {
  raise_text(PyExc_TypeError,
             fmt::format("'{}' object cannot be cast as '{}'", type_name(object), expected));
}

std::optional<std::uint64_t> to_u64(PyObject* object) {
  PyRef index(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // Negative numbers raise OverflowError here; the error check is what separates a real 2**64-1
  // from a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint32_t> to_u32(PyObject* object) { return to_ranged<std::uint32_t>(object); }
std::optional<std::uint16_t> to_u16(PyObject* object) { return to_ranged<std::uint16_t>(object); }
std::optional<std::int32_t> to_i32(PyObject* object) { return to_ranged<std::int32_t>(object); }

std::optional<bool> to_bool(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  // Python ints, 0 and 1 included, fall through to the TypeError below.
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  raise_cannot_cast(object, "bool");
  return std::nullopt;
}

std::optional<std::string> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise_cannot_cast(object, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::uint8_t>> to_bytes(PyObject* object) {
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(object));
    // bytes and bytearray are copied out of their internal storage; any other sequence goes item
    // by item, where 256 or -1 raises OverflowError.
    return std::vector<std::uint8_t>(data, data + PyBytes_Size(object));
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(object));
    return std::vector<std::uint8_t>(data, data + PyByteArray_Size(object));
  }
  return sequence_items<std::uint8_t>(object, "a str cannot be taken as bytes",
                                      [](PyObject* item) { return to_ranged<std::uint8_t>(item); });
}

std::optional<std::vector<float>> to_samples(PyObject* object) {
  bool failed = false;
  if (auto samples = samples_from_buffer(object, failed)) return samples;
  // Once a float32 buffer was found but could not be copied, the exception stands and the slower
  // sequence path is not tried.
  if (failed) return std::nullopt;
  return sequence_items<float>(object, "a str cannot be taken as a sequence of samples",
                               [](PyObject* item) -> std::optional<float> {
                                 // Accepts floats, ints and objects with __float__; a huge int
                                 // raises OverflowError here, while a finite double out of float
                                 // range becomes plus or minus infinity or plus or minus max.
                                 const double value = PyFloat_AsDouble(item);
                                 if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
                                 return nearest_float(value);
                               });
}

// No range or finiteness check is done, so negative, infinite and NaN values pass through.
std::optional<double> to_seconds(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

}  // namespace zandrel::python
