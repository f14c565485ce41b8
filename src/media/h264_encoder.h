#pragma once
// Placeholder until this type is built; its owner replaces the whole file.

namespace zandrel::media {

struct H264Encoder {};

}  // namespace zandrel::media
