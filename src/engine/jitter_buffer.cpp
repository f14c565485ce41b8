/*
 * Implements the per-sender jitter buffer as free functions over a plain struct. jitter_insert
 * maps each 16-bit sequence number onto a 64-bit line with extend_sequence and files the frame in
 * an ordered map. jitter_next, called once per tick, decides whether playout starts, plays the
 * frame at next_sequence, or reports it lost. Late frames raise target_depth, and a long run of
 * on-time frames lowers it again.
 */
#include "engine/jitter_buffer.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zandrel::engine {
namespace {

constexpr std::uint32_t kFramesPerDecrease = 1500;  // 30 s of audio without a late frame
constexpr std::uint32_t kUnderrunConcealment = 2;

// Places a 16-bit sequence number on the 64-bit line closest to the highest one seen.
// The first number is placed one wrap up, so a slightly older frame right after it still
// gets a smaller number instead of wrapping below zero.
std::uint64_t extend_sequence(const JitterBuffer& buffer, std::uint16_t sequence) {
  // For example, a first sequence of 100 is placed at 65636.
  if (!buffer.highest_sequence) return std::uint64_t{sequence} + 65536;
  const std::uint64_t highest = *buffer.highest_sequence;
  // delta is the signed 16-bit distance from the highest number. With highest 131070 (low bits
  // 65534), sequence 3 gives delta 5 and becomes 131075 across the wrap. Sequence 65532 gives
  // delta -2 and becomes 131068.
  const auto delta =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - (highest & 0xFFFF)));
  if (delta < 0) {
    const auto back = static_cast<std::uint64_t>(-static_cast<std::int32_t>(delta));
    // Results are clamped at 0 and at the uint64 maximum instead of wrapping.
    return highest >= back ? highest - back : 0;
  }
  const auto ahead = static_cast<std::uint64_t>(delta);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return highest <= kMax - ahead ? highest + ahead : kMax;
}

}  // namespace

void jitter_insert(JitterBuffer& buffer, std::uint16_t sequence, std::uint32_t timestamp,
                   bool end_of_burst, std::vector<std::uint8_t> payload) {
  const std::uint64_t extended = extend_sequence(buffer, sequence);
  // highest_sequence is updated before the late check, so even a frame dropped as late can raise
  // it.
  buffer.highest_sequence = std::max(buffer.highest_sequence.value_or(0), extended);

  // A frame behind the playout position arrived too late. It raises target_depth by one, up to the
  // largest of min_depth, max_depth and 1, and restarts the on-time count. Its payload is released
  // on return.
  if (buffer.next_sequence && extended < *buffer.next_sequence) {
    const std::uint64_t ceiling = std::max({buffer.min_depth, buffer.max_depth, std::uint64_t{1}});
    buffer.target_depth = std::min(buffer.target_depth + 1, ceiling);
    buffer.on_time = 0;
    return;
  }
  if (buffer.frames.contains(extended)) return;

  buffer.frames.emplace(extended, BufferedFrame{std::move(payload), timestamp, end_of_burst});

  // The smallest numbers are erased first. Each erase moves next_sequence to the new oldest frame,
  // even while not playing.
  while (buffer.frames.size() > buffer.capacity) {
    buffer.frames.erase(buffer.frames.begin());
    buffer.next_sequence = buffer.frames.empty()
                               ? std::nullopt
                               : std::optional<std::uint64_t>(buffer.frames.begin()->first);
  }
}

PlayoutResult jitter_next(JitterBuffer& buffer) {
  if (!buffer.playing) {
    // Playout starts from the oldest buffered frame once target_depth frames are held, or as soon
    // as a frame marking end of burst is already buffered.
    const bool deep_enough = buffer.frames.size() >= buffer.target_depth;
    const bool burst_end_buffered =
        std::any_of(buffer.frames.begin(), buffer.frames.end(),
                    [](const auto& entry) { return entry.second.end_of_burst; });
    if (!buffer.frames.empty() && (deep_enough || burst_end_buffered)) {
      buffer.playing = true;
      buffer.underrun = false;
      buffer.next_sequence = buffer.frames.begin()->first;
    } else if (buffer.underrun && buffer.underrun_plc < kUnderrunConcealment) {
      buffer.underrun_plc += 1;
      return {PlayoutResult::Lost{}};
    } else {
      buffer.underrun = false;
      return {PlayoutResult::Nothing{}};
    }
  }

  // `next_sequence` is always set while playing; the fallback only guards the invariant.
  const std::uint64_t n = buffer.next_sequence.value_or(
      buffer.frames.empty() ? 0 : buffer.frames.begin()->first);
  // The position advances whether or not the frame is present, so a missing frame yields a single
  // Lost and is then passed over.
  buffer.next_sequence = n + 1;

  if (auto found = buffer.frames.find(n); found != buffer.frames.end()) {
    BufferedFrame frame = std::move(found->second);
    buffer.frames.erase(found);
    // An end-of-burst frame stops playout without setting underrun, so the following ticks return
    // Nothing until buffering restarts.
    if (frame.end_of_burst) buffer.playing = false;
    buffer.on_time += 1;
    // After 1500 on-time frames, target_depth drops by one but never below min_depth or 1. For
    // example, 4 becomes 3.
    if (buffer.on_time >= kFramesPerDecrease) {
      buffer.on_time = 0;
      const std::uint64_t lowered = buffer.target_depth > 0 ? buffer.target_depth - 1 : 0;
      buffer.target_depth = std::max({buffer.min_depth, lowered, std::uint64_t{1}});
    }
    return {PlayoutResult::Frame{std::move(frame.payload)}};
  }

  // Running out of frames, as opposed to reaching an end of burst, marks an underrun, which
  // triggers the concealment ticks above.
  if (buffer.frames.empty()) {
    buffer.playing = false;
    buffer.underrun = true;
    buffer.underrun_plc = 0;
  }
  PlayoutResult::Lost lost;
  if (auto following = buffer.frames.find(n + 1); following != buffer.frames.end()) {
    // The following frame is copied, not removed, so it is still played on the next tick.
    lost.fec_source = following->second.payload;
  }
  return {std::move(lost)};
}

}  // namespace zandrel::engine
