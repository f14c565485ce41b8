#pragma once
// Readable failure output for the error values in GoogleTest assertions.

#include <ostream>

#include "e2ee/e2ee_error.h"

namespace zandrel::e2ee {

inline void PrintTo(const E2eeError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace zandrel::e2ee
