/*
 * Reassembles received video frames from their fragments, with one map of unfinished frames per
 * stream, keyed by frame id. add_fragment creates an assembly when a frame's first fragment
 * arrives and records each new index in a sparse bitset, so duplicates are ignored. It copies each
 * payload, charges it to a shared FrameMemory, and takes the assembly out of the map once every
 * announced fragment is in. join_fragments then orders and concatenates the payloads. The drop
 * functions prune by id order or by arrival recency, and every removed assembly's FrameCharge
 * gives its bytes back when it is destroyed.
 */
#include "media/frame_assembly.h"

#include <algorithm>

namespace zandrel::media {

bool FragmentIndexes::insert(std::uint16_t index) {
  // Example: index 130 lands in word 2 as bit 1 << 2.
  const auto word = static_cast<std::uint16_t>(index / 64);
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  // Fragments mostly come in order: past the last word means a new word at the end.
  auto it = words_.empty() || words_.back().first < word
                ? words_.end()
                : std::lower_bound(words_.begin(), words_.end(), word,
                                   [](const auto& entry, std::uint16_t w) { return entry.first < w; });
  // The word is absent, so a fresh entry holding only this bit is inserted at the sorted position.
  if (it == words_.end() || it->first != word) {
    words_.emplace(it, word, bit);
    return true;
  }
  // The index was seen before.
  if ((it->second & bit) != 0) return false;
  it->second |= bit;
  return true;
}

std::expected<AddFragmentResult, MediaError> add_fragment(
    PartialFrames& frames, const VideoFragment& fragment, std::uint64_t arrival,
    const std::shared_ptr<FrameMemory>& memory) {
  // The caller checks these already; a slip must not count past the announced fragments.
  if (fragment.fragment_count == 0 || fragment.fragment_index >= fragment.fragment_count) {
    return std::unexpected(MediaError::video_format());
  }
  // The frame's sender, timestamp, stream and flags come from whichever fragment arrives first;
  // later fragments are only checked against fragment_count.
  auto it = frames.find(fragment.frame_id);
  if (it == frames.end()) {
    FrameAssembly assembly;
    assembly.charge = FrameCharge(memory);
    // Bookkeeping is charged at creation, so a frame counts against memory from its first
    // fragment.
    assembly.charge.add(FRAME_ASSEMBLY_COST);
    assembly.first_arrival = arrival;
    assembly.remaining = fragment.fragment_count;
    assembly.sender = fragment.sender;
    assembly.frame_id = fragment.frame_id;
    assembly.timestamp = fragment.timestamp;
    assembly.fragment_count = fragment.fragment_count;
    assembly.stream = fragment.stream;
    assembly.flags = fragment.flags;
    it = frames.emplace(fragment.frame_id, std::move(assembly)).first;
  }
  FrameAssembly& assembly = it->second;
  if (fragment.fragment_count != assembly.fragment_count) {
    return std::unexpected(MediaError::video_format());
  }
  // A duplicate neither decrements remaining nor refreshes last_arrival, so repeats cannot keep a
  // stalled frame looking fresh. Because each index below fragment_count counts once, remaining
  // cannot pass zero.
  if (assembly.arrived.insert(fragment.fragment_index)) {
    assembly.fragments.emplace_back(
        fragment.fragment_index,
        std::vector<std::uint8_t>(fragment.payload.begin(), fragment.payload.end()));
    assembly.charge.add(FRAGMENT_COST + fragment.payload.size());
    assembly.last_arrival = arrival;
    --assembly.remaining;
  }
  if (assembly.remaining > 0) {
    // The count includes the frame just added, so a 17th unfinished frame brings the map back to
    // 16.
    if (frames.size() > MAX_PARTIAL_FRAMES) {
      drop_stalest_partial_frame(frames);
      return IncompleteOverflow{};
    }
    return Incomplete{};
  }
  // The frame was found or inserted above, so the lookup cannot come back empty.
  return Complete{*remove_partial_frame(frames, fragment.frame_id)};
}

std::size_t stored_bytes(const PartialFrames& frames) {
  std::size_t total = 0;
  // Summed per assembly because one FrameMemory account can be shared by several streams.
  for (const auto& [id, frame] : frames) total += frame.charge.bytes();
  return total;
}

std::optional<FrameAssembly> remove_partial_frame(PartialFrames& frames,
                                                  std::uint32_t frame_id) {
  auto node = frames.extract(frame_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void drop_older_frames(PartialFrames& frames, std::uint32_t frame_id) {
  // The given id itself is removed (difference 0). With frame_id 0xFFFFFFF0, id 5 is newer across
  // the wrap (difference 21) and is kept.
  std::erase_if(frames, [&](const auto& entry) { return !frame_id_newer(entry.first, frame_id); });
}

void drop_frames_stalled_before(PartialFrames& frames, std::uint64_t arrival) {
  // Strict comparison keeps frames whose last new fragment came exactly at `arrival`.
  std::erase_if(frames, [&](const auto& entry) { return entry.second.last_arrival < arrival; });
}

std::optional<FrameAssembly> drop_stalest_partial_frame(PartialFrames& frames) {
  const auto stalest =
      std::min_element(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
        // Ties go to the first in map order, the lowest unsigned id.
        return a.second.last_arrival < b.second.last_arrival;
      });
  if (stalest == frames.end()) return std::nullopt;
  return remove_partial_frame(frames, stalest->first);
}

std::vector<std::uint8_t> join_fragments(FrameAssembly&& frame) {
  // Moving into a local makes the charge release when this function returns, instead of with the
  // caller's moved-from object.
  FrameAssembly consumed = std::move(frame);  // its charge goes with it
  auto& parts = consumed.fragments;
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.second.size();
  std::vector<std::uint8_t> joined;
  joined.reserve(total);
  // Each index is stored once, so the sorted order is unique, and the reserve above makes this a
  // single allocation.
  for (const auto& part : parts) joined.insert(joined.end(), part.second.begin(), part.second.end());
  return joined;
}

}  // namespace zandrel::media
