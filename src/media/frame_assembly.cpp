#include "media/frame_assembly.h"

#include <algorithm>

namespace zandrel::media {

std::expected<AddFragmentResult, MediaError> add_fragment(PartialFrames& frames,
                                                          const VideoFragment& fragment) {
  // The caller checks these already; a slip must not index past the slots.
  if (fragment.fragment_count == 0 || fragment.fragment_index >= fragment.fragment_count) {
    return std::unexpected(MediaError::video_format());
  }
  auto it = frames.find(fragment.frame_id);
  if (it == frames.end()) {
    FrameAssembly assembly;
    assembly.filled.assign(fragment.fragment_count, false);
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
  if (!assembly.filled[fragment.fragment_index]) {
    assembly.filled[fragment.fragment_index] = true;
    assembly.fragments.emplace_back(
        fragment.fragment_index,
        std::vector<std::uint8_t>(fragment.payload.begin(), fragment.payload.end()));
    --assembly.remaining;
  }
  if (assembly.remaining > 0) {
    if (frames.size() > MAX_PARTIAL_FRAMES) {
      drop_oldest_partial_frame(frames);
      return IncompleteOverflow{};
    }
    return Incomplete{};
  }
  return Complete{*remove_partial_frame(frames, fragment.frame_id)};
}

std::optional<FrameAssembly> remove_partial_frame(PartialFrames& frames,
                                                  std::uint32_t frame_id) {
  auto node = frames.extract(frame_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void drop_older_frames(PartialFrames& frames, std::uint32_t frame_id) {
  std::erase_if(frames, [&](const auto& entry) { return !frame_id_newer(entry.first, frame_id); });
}

std::optional<FrameAssembly> drop_oldest_partial_frame(PartialFrames& frames) {
  if (frames.empty()) return std::nullopt;
  return remove_partial_frame(frames, frames.begin()->first);
}

std::vector<std::uint8_t> join_fragments(FrameAssembly&& frame) {
  auto& parts = frame.fragments;
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.second.size();
  std::vector<std::uint8_t> joined;
  joined.reserve(total);
  for (const auto& part : parts) joined.insert(joined.end(), part.second.begin(), part.second.end());
  return joined;
}

}  // namespace zandrel::media
