#pragma once
// Placeholder until this type is built; its owner replaces the whole file.

namespace zandrel::e2ee {

struct MlsSession {};

}  // namespace zandrel::e2ee
