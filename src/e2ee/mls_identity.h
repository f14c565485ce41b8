#pragma once
// Placeholder until this type is built; its owner replaces the whole file.

namespace zandrel::e2ee {

struct MlsIdentity {};

}  // namespace zandrel::e2ee
