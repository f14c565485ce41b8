/*
 * Checks how to_samples turns Python objects into float samples: buffer objects, including a
 * strided memoryview, bytes, and float lists. The interpreter is started once per suite, inputs
 * are built through the C API, and PyRef holds each new reference.
 */
#include "python/argument_kinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "python/py_ref.h"

namespace zandrel::python {
namespace {

class SampleArguments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }

  // Builds array.array('f', values), a buffer of 32-bit floats. The values used here are exact in
  // float, so the expected vectors can compare with ==.
  static PyRef float_array(std::initializer_list<double> values) {
    PyRef array_module(PyImport_ImportModule("array"));
    PyRef list(PyList_New(0));
    for (double v : values) {
      PyRef item(PyFloat_FromDouble(v));
      PyList_Append(list.get(), item.get());
    }
    return PyRef(PyObject_CallMethod(array_module.get(), "array", "sO", "f", list.get()));
  }
};

TEST_F(SampleArguments, ContiguousAndStridedBuffersAreCopiedInOrder) {
  auto array = float_array({0.5, 1.5, -2.0, 3.0});
  auto samples = to_samples(array.get());
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.5f, 1.5f, -2.0f, 3.0f}));

  // Every second item, through a strided view.
  PyRef view(PyMemoryView_FromObject(array.get()));
  PyRef step(PyLong_FromLong(2));
  // With step 2, items 0 and 2 remain, 0.5 and -2.0, so the view is not contiguous.
  PyRef slice(PySlice_New(nullptr, nullptr, step.get()));
  PyRef strided(PyObject_GetItem(view.get(), slice.get()));
  samples = to_samples(strided.get());
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.5f, -2.0f}));
}

TEST_F(SampleArguments, BytesAreASequenceOfIntegersNotPackedFloats) {
  // Three bytes could not hold even one packed float, so reading them as integers 0, 1 and 255 is
  // the only sensible result.
  PyRef bytes(PyBytes_FromStringAndSize("\x00\x01\xff", 3));
  auto samples = to_samples(bytes.get());
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, (std::vector<float>{0.0f, 1.0f, 255.0f}));
}

TEST_F(SampleArguments, ListsRoundToTheNearestFloatWithoutClamping) {
  PyRef list(Py_BuildValue("[dddd]", 0.1, 2.0, 1e300, -1e300));
  auto samples = to_samples(list.get());
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 4u);
  // 0.1 must equal the float nearest the double. Beyond float range, 1e300 and -1e300 become
  // infinities rather than the largest finite float.
  EXPECT_EQ((*samples)[0], 0.1f);
  EXPECT_EQ((*samples)[1], 2.0f);
  EXPECT_EQ((*samples)[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*samples)[3], -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace zandrel::python
