#pragma once
// The receive state of every remote video stream, keyed by (sender, stream byte), with the
// bounds that keep unauthenticated fragments cheap: anyone on the relay can send 'G' packets
// under any sender id, and until a stream's frame opens nothing it sent is known to come
// from a member.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "engine/video_stream.h"
#include "media/frame_memory.h"

namespace zandrel::engine {

// Streams that have not delivered a frame yet. Real calls have a few hundred remote streams
// at most, and a stream leaves this count with its first keyframe.
inline constexpr std::size_t MAX_UNPROVEN_VIDEO_STREAMS = 256;
// Unfinished frames of one stream: a few 1080p keyframes (well under 1000 fragments each).
inline constexpr std::size_t MAX_STREAM_FRAME_BYTES = 4 << 20;
// Unfinished frames of all streams together.
inline constexpr std::size_t MAX_FRAME_MEMORY = 24 << 20;

class VideoStreams {
 public:
  using Key = std::pair<std::uint32_t, std::uint8_t>;
  using Map = std::map<Key, VideoStream>;

  VideoStreams() : memory_(std::make_shared<media::FrameMemory>()) {}

  // The stream of `key`, created when absent while fewer than MAX_UNPROVEN_VIDEO_STREAMS
  // streams are unproven; null when there is no room for it.
  VideoStream* find_or_create(const Key& key);

  // A frame of the stream opened: it is healthy, and proven from now on.
  void delivered(VideoStream& stream, std::uint32_t frame_id);

  // After a fragment was stored in `stream`: drops unfinished frames until the stream and
  // all streams together are within their bounds. Other streams give way first, unproven
  // ones before proven ones, and an unproven stream never takes room from a proven one.
  // Every stream that loses a frame this way is broken.
  void bound_memory(VideoStream& stream);

  // Forgets the streams last seen `timeout` or more before `now`.
  void expire(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration timeout);

  void clear();

  [[nodiscard]] const std::shared_ptr<media::FrameMemory>& memory() const { return memory_; }
  [[nodiscard]] std::size_t unproven() const { return unproven_; }

  [[nodiscard]] bool empty() const { return streams_.empty(); }
  [[nodiscard]] std::size_t size() const { return streams_.size(); }
  [[nodiscard]] const VideoStream& at(const Key& key) const { return streams_.at(key); }
  [[nodiscard]] Map::const_iterator begin() const { return streams_.begin(); }
  [[nodiscard]] Map::const_iterator end() const { return streams_.end(); }
  // Mutable access for the tick's keyframe requests; last_completed changes only through
  // delivered().
  [[nodiscard]] Map::iterator begin() { return streams_.begin(); }
  [[nodiscard]] Map::iterator end() { return streams_.end(); }

 private:
  // Drops the unfinished frames of streams other than `stream` until the total fits;
  // `proven_ones` picks which kind gives way.
  void free_others(const VideoStream& stream, bool proven_ones);

  std::shared_ptr<media::FrameMemory> memory_;  // before the streams: their frames charge it
  Map streams_;
  std::size_t unproven_ = 0;
};

}  // namespace zandrel::engine
