#pragma once
// Send state of one local video source while it is enabled and the relay link is up.

#include <cstdint>

namespace zandrel::media {

struct VideoSendState {
  std::uint32_t participant = 0;  // local participant id, written as `sender`
  std::uint32_t frame_id = 0;     // id of the next frame; +1 (wrapping) per frame given
  std::uint8_t stream_index = 0;  // VideoSource index; stream byte and context id are +1
};

}  // namespace zandrel::media
