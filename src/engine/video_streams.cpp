/*
 * Keeps the receive state of every remote video stream and holds unfinished frames to memory
 * bounds, charging each frame to a proven or an unproven pool. find_or_create yields the stream;
 * add_fragment stores a fragment, returns a completed frame, and otherwise runs bound_memory. That
 * drops the stalest frames of the stream itself, then of other unproven streams, then of proven
 * ones. accepted proves a stream and moves its frames' charges to the proven pool.
 * take_keyframe_request limits keyframe requests per stream and, for unproven streams, through a
 * shared ring.
 */
#include "engine/video_streams.h"

#include <algorithm>
#include <variant>

namespace zandrel::engine {

namespace {

// The bounds nest, so MAX_UNPROVEN_STREAM_FRAME_BYTES is the smallest, and bound_memory may return
// at once while total frame bytes stay at or below it.
static_assert(MAX_UNPROVEN_STREAM_FRAME_BYTES <= MAX_UNPROVEN_FRAME_MEMORY &&
              MAX_UNPROVEN_STREAM_FRAME_BYTES <= MAX_STREAM_FRAME_BYTES &&
              MAX_UNPROVEN_FRAME_MEMORY <= MAX_FRAME_MEMORY);

// Set only by accepted(); only erasing the stream undoes it.
bool proven(const VideoStream& stream) { return stream.last_completed.has_value(); }

// Gives up the stream's unfinished frame that has gone longest without a fragment.
void abandon_stalest(VideoStream& stream) {
  if (auto dropped = media::drop_stalest_partial_frame(stream.frames)) {
    // Remembering the id makes add_fragment refuse its later fragments, and the stream then waits
    // for a keyframe.
    stream.abandoned = dropped->frame_id;
    stream.broken = true;
  }
}

// Behind the stream, an unfinished frame whose header differs from a new fragment's is what
// a late copy left of an older frame, and a sender that started over reuses its id: the
// new fragment's frame takes its place.
void forget_leftover(VideoStream& stream, const media::VideoFragment& fragment) {
  // Only an id at or behind the last accepted one can meet a leftover, e.g. last_completed 40 and
  // a fragment of id 7 after the sender restarted.
  if (!stream.last_completed || media::frame_id_newer(fragment.frame_id, *stream.last_completed)) {
    return;
  }
  const auto it = stream.frames.find(fragment.frame_id);
  if (it == stream.frames.end()) return;
  const media::FrameAssembly& frame = it->second;
  // A stored frame whose header matches is left alone: it may be the same frame still arriving.
  if (frame.timestamp != fragment.timestamp || frame.flags != fragment.flags ||
      frame.fragment_count != fragment.fragment_count) {
    stream.frames.erase(it);
  }
}

}  // namespace

VideoStream& VideoStreams::find_or_create(const Key& key) {
  if (auto it = streams_.find(key); it != streams_.end()) return it->second;
  // unproven_ counts the unproven streams in the map, so at this count the loop finds at least one
  // victim.
  if (unproven_ >= MAX_UNPROVEN_VIDEO_STREAMS) {
    auto victim = streams_.end();
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      if (proven(it->second)) continue;
      if (victim == streams_.end() || it->second.last_seen < victim->second.last_seen) victim = it;
    }
    streams_.erase(victim);
    --unproven_;
  }
  // A new stream is default-constructed broken and without last_completed, so it counts as
  // unproven until accepted().
  VideoStream& stream = streams_[key];
  stream.sender = key.first;
  stream.stream = key.second;
  ++unproven_;
  return stream;
}

std::optional<media::FrameAssembly> VideoStreams::add_fragment(
    VideoStream& stream, const media::VideoFragment& fragment) {
  // An empty abandoned compares unequal to every id.
  if (fragment.frame_id == stream.abandoned) return std::nullopt;
  forget_leftover(stream, fragment);
  // arrivals_ rises before each store, so a larger value means a more recent fragment; the pool
  // follows the stream's state at this moment.
  auto added = media::add_fragment(stream.frames, fragment, ++arrivals_,
                                   proven(stream) ? proven_memory_ : unproven_memory_);
  if (!added) return std::nullopt;
  if (auto* complete = std::get_if<media::Complete>(&*added)) return std::move(complete->frame);
  if (std::holds_alternative<media::IncompleteOverflow>(*added)) stream.broken = true;
  bound_memory(stream);
  return std::nullopt;
}

void VideoStreams::accepted(VideoStream& stream, std::uint32_t frame_id,
                            e2ee::FramePosition position) {
  // On the first acceptance the stream leaves the unproven count, and its stored frames move their
  // charges, so unproven_memory_ covers unproven streams only.
  if (!proven(stream)) {
    --unproven_;
    for (auto& [id, frame] : stream.frames) frame.charge.move_to(proven_memory_);
  }
  stream.last_completed = frame_id;
  stream.last_position = position;
  stream.broken = false;
  // An id given up before may be stored again, as after a sender restarts its ids from 0.
  stream.abandoned.reset();
}

void VideoStreams::bound_memory(VideoStream& stream) {
  // Below the smallest bound nothing can be over one: the common case, checked first.
  if (frame_bytes() <= MAX_UNPROVEN_STREAM_FRAME_BYTES) return;
  const bool is_proven = proven(stream);
  const std::size_t own_bound =
      is_proven ? MAX_STREAM_FRAME_BYTES : MAX_UNPROVEN_STREAM_FRAME_BYTES;
  while (media::stored_bytes(stream.frames) > own_bound) abandon_stalest(stream);

  // Unproven streams give way first, the least recently seen first. An unproven stream
  // never takes room from a proven one; among proven streams the stalest frame goes.
  const auto over = [&] {
    // The unproven pool's bound binds only when the stream adding is itself unproven.
    return frame_bytes() > MAX_FRAME_MEMORY ||
           (!is_proven && unproven_memory_->used > MAX_UNPROVEN_FRAME_MEMORY);
  };
  while (over()) {
    // Another unproven stream loses all its frames before anything of this stream or of a proven
    // one goes.
    if (free_unproven_other(stream)) continue;
    if (is_proven) {
      // The stalest proven frame may be this stream's own; the loop stops once proven streams hold
      // nothing.
      if (!free_stalest_proven()) return;
    } else {
      // An unproven stream gives up only its own frames and stops when it has none, even if still
      // over.
      if (stream.frames.empty()) return;
      abandon_stalest(stream);
    }
  }
}

bool VideoStreams::free_unproven_other(const VideoStream& stream) {
  VideoStream* victim = nullptr;
  for (auto& [key, other] : streams_) {
    if (&other == &stream || proven(other) || other.frames.empty()) continue;
    if (!victim || other.last_seen < victim->last_seen) victim = &other;
  }
  if (!victim) return false;
  while (!victim->frames.empty()) abandon_stalest(*victim);
  return true;
}

bool VideoStreams::free_stalest_proven() {
  VideoStream* victim = nullptr;
  std::uint64_t stalest = 0;
  for (auto& [key, stream] : streams_) {
    if (!proven(stream)) continue;
    for (const auto& [id, frame] : stream.frames) {
      if (!victim || frame.last_arrival < stalest) {
        victim = &stream;
        stalest = frame.last_arrival;
      }
    }
  }
  if (!victim) return false;
  abandon_stalest(*victim);
  return true;
}

bool VideoStreams::take_keyframe_request(VideoStream& stream, TimePoint now) {
  if (stream.last_keyframe_request &&
      now - *stream.last_keyframe_request < KEYFRAME_REQUEST_INTERVAL) {
    return false;
  }
  if (!proven(stream)) {
    // Once the ring is full, this slot holds the oldest of the last 256 requests: if that one is
    // under 500 ms old, 256 unproven requests already fell in the interval and this one is
    // refused.
    TimePoint& oldest = unproven_requests_[next_unproven_request_];
    if (unproven_requests_made_ == unproven_requests_.size() &&
        now - oldest < KEYFRAME_REQUEST_INTERVAL) {
      return false;
    }
    oldest = now;
    next_unproven_request_ = (next_unproven_request_ + 1) % unproven_requests_.size();
    // The count stops at the ring's size.
    unproven_requests_made_ = std::min(unproven_requests_made_ + 1, unproven_requests_.size());
  }
  stream.last_keyframe_request = now;
  return true;
}

void VideoStreams::expire(TimePoint now, std::chrono::steady_clock::duration timeout) {
  std::erase_if(streams_, [&](const auto& entry) {
    // A stream silent exactly `timeout` is forgotten too.
    if (now - entry.second.last_seen < timeout) return false;
    if (!proven(entry.second)) --unproven_;
    return true;
  });
}

// The keyframe request ring and arrivals_ keep their state.
void VideoStreams::clear() {
  streams_.clear();
  unproven_ = 0;
}

}  // namespace zandrel::engine
