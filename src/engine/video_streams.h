#pragma once
// The receive state of every remote video stream, keyed by (sender, stream byte), with the
// bounds that keep unauthenticated fragments cheap: anyone on the relay can send 'G' packets
// under any sender id, and until a stream's frame opens nothing it sent is known to come
// from a member. Once one has, the stream is proven: its sender id belongs to a member, and
// it may hold any frame the wire carries.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "e2ee/frame_position.h"
#include "engine/video_stream.h"
#include "media/frame_memory.h"

namespace zandrel::engine {

// Streams followed before one of their frames opened. Real calls have a few hundred remote
// streams at most, and a stream leaves this count with its first keyframe.
inline constexpr std::size_t MAX_UNPROVEN_VIDEO_STREAMS = 256;
// Unfinished frames of one unproven stream: a first frame of 16 MiB with its bookkeeping
// (14207 fragments of 96 bytes each, 1.3 MiB).
inline constexpr std::size_t MAX_UNPROVEN_STREAM_FRAME_BYTES = 20 << 20;
// Unfinished frames of all unproven streams: what made-up sender ids can hold.
inline constexpr std::size_t MAX_UNPROVEN_FRAME_MEMORY = 24 << 20;
// Unfinished frames of one proven stream: the largest frame the wire carries (65535
// fragments of 1181 bytes, 79.8 MiB with bookkeeping) and the start of the next one.
inline constexpr std::size_t MAX_STREAM_FRAME_BYTES = 96 << 20;
// Unfinished frames of all streams: what forged fragments under members' ids can hold.
inline constexpr std::size_t MAX_FRAME_MEMORY = 128 << 20;
// A broken stream asks its sender for a keyframe at most this often; a delta frame dropped
// while its local run waits for a keyframe asks only this long after the engine last asked.
inline constexpr std::chrono::milliseconds KEYFRAME_REQUEST_INTERVAL{500};

class VideoStreams {
 public:
  using Key = std::pair<std::uint32_t, std::uint8_t>;
  using Map = std::map<Key, VideoStream>;
  using TimePoint = std::chrono::steady_clock::time_point;

  VideoStreams()
      : proven_memory_(std::make_shared<media::FrameMemory>()),
        unproven_memory_(std::make_shared<media::FrameMemory>()) {}

  // The stream of `key`, created when absent. With MAX_UNPROVEN_VIDEO_STREAMS unproven
  // streams already, the one least recently seen goes to make room: forged ids cannot keep
  // a real stream out by holding the table.
  VideoStream& find_or_create(const Key& key);

  // Stores a fragment of `stream` and returns the frame it completed, if any. Unfinished
  // frames are then held to their bounds; a stream that loses a frame to them, or to the
  // limit of unfinished frames, is broken.
  std::optional<media::FrameAssembly> add_fragment(VideoStream& stream,
                                                   const media::VideoFragment& fragment);

  // A frame of the stream opened and is taken as its newest: the stream is healthy, and
  // proven from now on. The frame's payload, sender and picture are read afterwards and
  // may still drop it; the stream stays where this put it.
  void accepted(VideoStream& stream, std::uint32_t frame_id, e2ee::FramePosition position);

  // Whether to ask the sender of a broken `stream` for a keyframe at `now`; if so, the
  // request is recorded. Each stream asks at most every KEYFRAME_REQUEST_INTERVAL, and
  // unproven streams, which forged ids replace as fast as they arrive, together ask at
  // most MAX_UNPROVEN_VIDEO_STREAMS times in any KEYFRAME_REQUEST_INTERVAL, as often as a
  // full table of them that stays.
  bool take_keyframe_request(VideoStream& stream, TimePoint now);

  // Forgets the streams last seen `timeout` or more before `now`.
  void expire(TimePoint now, std::chrono::steady_clock::duration timeout);

  void clear();

  // Bytes held by unfinished frames, bookkeeping included: of every stream, and of the
  // unproven ones.
  [[nodiscard]] std::size_t frame_bytes() const {
    return proven_memory_->used + unproven_memory_->used;
  }
  [[nodiscard]] std::size_t unproven_frame_bytes() const { return unproven_memory_->used; }
  [[nodiscard]] std::size_t unproven() const { return unproven_; }

  [[nodiscard]] bool empty() const { return streams_.empty(); }
  [[nodiscard]] std::size_t size() const { return streams_.size(); }
  [[nodiscard]] bool contains(const Key& key) const { return streams_.contains(key); }
  [[nodiscard]] const VideoStream& at(const Key& key) const { return streams_.at(key); }
  [[nodiscard]] Map::const_iterator begin() const { return streams_.begin(); }
  [[nodiscard]] Map::const_iterator end() const { return streams_.end(); }
  // Mutable access for the tick's keyframe requests; last_completed changes only through
  // accepted().
  [[nodiscard]] Map::iterator begin() { return streams_.begin(); }
  [[nodiscard]] Map::iterator end() { return streams_.end(); }

 private:
  // Drops unfinished frames until `stream` and all streams are within their bounds.
  void bound_memory(VideoStream& stream);
  // Frees the frames of the unproven stream other than `stream` seen least recently;
  // false when no such stream holds any.
  bool free_unproven_other(const VideoStream& stream);
  // Drops the stalest unfinished frame of all proven streams; false when they hold none.
  bool free_stalest_proven();

  // Before the streams: their frames charge them.
  std::shared_ptr<media::FrameMemory> proven_memory_;
  std::shared_ptr<media::FrameMemory> unproven_memory_;
  Map streams_;
  std::size_t unproven_ = 0;
  std::uint64_t arrivals_ = 0;  // fragments stored so far: orders frames by staleness
  // When unproven streams last asked for keyframes: a ring whose next slot holds the
  // oldest of the last MAX_UNPROVEN_VIDEO_STREAMS requests.
  std::array<TimePoint, MAX_UNPROVEN_VIDEO_STREAMS> unproven_requests_{};
  std::size_t unproven_requests_made_ = 0;  // up to the ring's size
  std::size_t next_unproven_request_ = 0;
};

}  // namespace zandrel::engine
