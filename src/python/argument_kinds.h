#pragma once
// Conversions of Python arguments into engine values. Each returns nullopt with a Python
// exception set when the object does not fit; none of them wraps its TypeError (callers
// do, with the parameter's name).

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::python {

[[nodiscard]] std::optional<std::uint64_t> to_u64(PyObject* object);
[[nodiscard]] std::optional<std::uint32_t> to_u32(PyObject* object);
[[nodiscard]] std::optional<std::uint16_t> to_u16(PyObject* object);
[[nodiscard]] std::optional<std::int32_t> to_i32(PyObject* object);
// True or False, or a numpy boolean scalar; ints are refused.
[[nodiscard]] std::optional<bool> to_bool(PyObject* object);
[[nodiscard]] std::optional<std::string> to_text(PyObject* object);
// bytes or bytearray, or any other sequence of ints 0..255.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> to_bytes(PyObject* object);
// A buffer of native float32 values, or any sequence of numbers.
[[nodiscard]] std::optional<std::vector<float>> to_samples(PyObject* object);
[[nodiscard]] std::optional<double> to_seconds(PyObject* object);

// Sets TypeError "'<type>' object cannot be cast as '<expected>'".
void raise_cannot_cast(PyObject* object, const char* expected);

}  // namespace zandrel::python
