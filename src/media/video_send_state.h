#pragma once
// Send state of one local video source while it is enabled and the relay link is up. Each
// entry is one run of the source: its frame ids start at 0, and it goes out only from a
// keyframe of its own.

#include <chrono>
#include <cstdint>

namespace zandrel::media {

struct VideoSendState {
  std::uint32_t participant = 0;  // local participant id, written as `sender`
  std::uint32_t frame_id = 0;     // id of the next frame; +1 (wrapping) per frame given
  std::uint8_t stream_index = 0;  // VideoSource index; stream byte and context id are +1
  // Whether a keyframe of this run has gone into the send queue and was not flushed since.
  // Until then delta frames are dropped: receivers cannot tell this run's ids from the
  // previous run's, so one of them could be taken for the next frame of a picture it was
  // never predicted from.
  bool keyframe_queued = false;
  // When the engine last asked the source for a keyframe on its own; a delta frame dropped
  // for want of one asks again only KEYFRAME_REQUEST_INTERVAL after that.
  std::chrono::steady_clock::time_point last_keyframe_ask;
};

}  // namespace zandrel::media
