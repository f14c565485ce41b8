#pragma once
// Reassembly of received video frames from their fragments, per remote stream.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "media/frame_memory.h"
#include "media/media_error.h"
#include "media/media_packet.h"

namespace zandrel::media {

// The fragment indexes of a frame that arrived: 64-index words, only those that hold one,
// sorted by position. Grows with what arrived, not with what a fragment announces.
class FragmentIndexes {
 public:
  // Whether the index was new.
  bool insert(std::uint16_t index);

 private:
  std::vector<std::pair<std::uint16_t, std::uint64_t>> words_;  // (index / 64, bits)
};

// One frame being reassembled. Fragments are kept in arrival order with their index and
// sorted when the frame is joined.
struct FrameAssembly {
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> fragments;
  FragmentIndexes arrived;
  FrameCharge charge;  // bookkeeping and payload bytes held
  std::uint64_t first_arrival = 0;  // the caller's arrival count at its first fragment
  std::uint64_t last_arrival = 0;   // and at its last new fragment
  std::uint64_t remaining = 0;
  std::uint32_t sender = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t fragment_count = 0;
  std::uint8_t stream = 0;
  std::uint8_t flags = 0;
};

// Unfinished frames of one stream, by frame id in plain unsigned order.
using PartialFrames = std::map<std::uint32_t, FrameAssembly>;

// Most unfinished frames a stream keeps after a fragment was added.
inline constexpr std::size_t MAX_PARTIAL_FRAMES = 16;

struct Incomplete {};
struct IncompleteOverflow {};  // the stalest unfinished frame was dropped
struct Complete {
  FrameAssembly frame;  // taken out of the map
};
using AddFragmentResult = std::variant<Incomplete, IncompleteOverflow, Complete>;

// Whether frame id a is newer than b: the wrapping difference a - b, read as signed, is
// positive. Of two ids 2^31 apart neither is newer.
[[nodiscard]] constexpr bool frame_id_newer(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// Adds one fragment (the caller checked fragment_count > 0 and fragment_index <
// fragment_count); its payload is copied and charged to `memory`. VideoFormat when its
// fragment_count disagrees with the frame's. The first copy of a fragment wins.
// `arrival` grows with every fragment the caller adds. Past MAX_PARTIAL_FRAMES the frame
// that has gone longest without a new fragment is dropped: a frame that stopped arriving
// is dead, whatever its id, while the one arriving now may be the stream's next picture.
[[nodiscard]] std::expected<AddFragmentResult, MediaError> add_fragment(
    PartialFrames& frames, const VideoFragment& fragment, std::uint64_t arrival,
    const std::shared_ptr<FrameMemory>& memory = nullptr);

// What the unfinished frames hold, bookkeeping included.
[[nodiscard]] std::size_t stored_bytes(const PartialFrames& frames);

[[nodiscard]] std::optional<FrameAssembly> remove_partial_frame(PartialFrames& frames,
                                                                std::uint32_t frame_id);

// Removes every unfinished frame whose id is not newer than frame_id.
void drop_older_frames(PartialFrames& frames, std::uint32_t frame_id);

// Removes every unfinished frame whose last fragment arrived before `arrival`.
void drop_frames_stalled_before(PartialFrames& frames, std::uint64_t arrival);

// Takes out the frame that has gone longest without a new fragment (the smallest
// last_arrival), or none if there is no frame.
std::optional<FrameAssembly> drop_stalest_partial_frame(PartialFrames& frames);

// The fragments' payloads in index order, concatenated; consumes a complete assembly.
[[nodiscard]] std::vector<std::uint8_t> join_fragments(FrameAssembly&& frame);

}  // namespace zandrel::media
