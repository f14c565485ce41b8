#pragma once
// Placeholder until this type is built; its owner replaces the whole file.

namespace zandrel::engine {

struct H264Decoder {};

}  // namespace zandrel::engine
