#include "engine/video_streams.h"

namespace zandrel::engine {

namespace {

bool proven(const VideoStream& stream) { return stream.last_completed.has_value(); }

void drop_oldest(VideoStream& stream) {
  (void)media::drop_oldest_partial_frame(stream.frames);
  stream.broken = true;
}

}  // namespace

VideoStream* VideoStreams::find_or_create(const Key& key) {
  if (auto it = streams_.find(key); it != streams_.end()) return &it->second;
  if (unproven_ >= MAX_UNPROVEN_VIDEO_STREAMS) return nullptr;
  VideoStream& stream = streams_[key];
  stream.sender = key.first;
  stream.stream = key.second;
  ++unproven_;
  return &stream;
}

void VideoStreams::delivered(VideoStream& stream, std::uint32_t frame_id) {
  if (!proven(stream)) --unproven_;
  stream.last_completed = frame_id;
  stream.broken = false;
}

void VideoStreams::bound_memory(VideoStream& stream) {
  while (media::stored_bytes(stream.frames) > MAX_STREAM_FRAME_BYTES) drop_oldest(stream);
  if (memory_->used <= MAX_FRAME_MEMORY) return;
  free_others(stream, false);
  if (proven(stream)) free_others(stream, true);
  while (memory_->used > MAX_FRAME_MEMORY && !stream.frames.empty()) drop_oldest(stream);
}

void VideoStreams::free_others(const VideoStream& stream, bool proven_ones) {
  for (auto& [key, other] : streams_) {
    if (memory_->used <= MAX_FRAME_MEMORY) return;
    if (&other == &stream || other.frames.empty() || proven(other) != proven_ones) continue;
    other.frames.clear();
    other.broken = true;
  }
}

void VideoStreams::expire(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration timeout) {
  std::erase_if(streams_, [&](const auto& entry) {
    if (now - entry.second.last_seen < timeout) return false;
    if (!proven(entry.second)) --unproven_;
    return true;
  });
}

void VideoStreams::clear() {
  streams_.clear();
  unproven_ = 0;
}

}  // namespace zandrel::engine
