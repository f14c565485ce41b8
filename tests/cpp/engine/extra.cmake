# The binding's own C++ tests (tests/cpp/python) embed the interpreter and compile the
# binding's sources in. The interpreter's allocations at exit would read as leaks, so they
# are left out of sanitizer builds; the Python tests cover the binding there.
if(NOT ZANDREL_SANITIZE AND ZANDREL_BUILD_PYTHON)
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
  file(GLOB binding_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/python/*_test.cpp")
  file(GLOB binding_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/python/*.cpp")
  add_executable(python_tests ${binding_tests} ${binding_sources})
  target_include_directories(python_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_definitions(python_tests PRIVATE Py_LIMITED_API=0x030B0000)
  target_link_libraries(python_tests PRIVATE zandrel_engine Python3::Python GTest::gtest
    GTest::gtest_main)
  gtest_discover_tests(python_tests DISCOVERY_TIMEOUT 60)
endif()
