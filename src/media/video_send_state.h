#pragma once
// Placeholder until this type is built; its owner replaces the whole file.

namespace zandrel::media {

struct VideoSendState {};

}  // namespace zandrel::media
