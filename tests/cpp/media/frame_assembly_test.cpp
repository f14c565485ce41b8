#include "media/frame_assembly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zandrel::media {
namespace {

struct Fixture {
  std::vector<std::vector<std::uint8_t>> storage;  // keeps payload views alive

  VideoFragment fragment(std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                         std::vector<std::uint8_t> payload = {}) {
    storage.push_back(std::move(payload));
    VideoFragment f;
    f.sender = 77;
    f.stream = 2;
    f.frame_id = frame_id;
    f.timestamp = 9000 + frame_id;
    f.flags = 1;
    f.fragment_index = index;
    f.fragment_count = count;
    f.payload = storage.back();
    return f;
  }
};

// Stamps every fragment with the next arrival count.
std::uint64_t next_arrival() {
  static std::uint64_t arrivals = 0;
  return ++arrivals;
}

AddFragmentResult add(PartialFrames& frames, const VideoFragment& f) {
  auto result = add_fragment(frames, f, next_arrival());
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : AddFragmentResult{Incomplete{}};
}

TEST(FrameAssembly, SingleFragmentCompletesAtOnceWithItsHeader) {
  Fixture fx;
  PartialFrames frames;
  auto result = add(frames, fx.fragment(5, 0, 1, {1, 2, 3}));
  ASSERT_TRUE(std::holds_alternative<Complete>(result));
  EXPECT_TRUE(frames.empty());
  FrameAssembly frame = std::get<Complete>(std::move(result)).frame;
  EXPECT_EQ(frame.sender, 77u);
  EXPECT_EQ(frame.stream, 2);
  EXPECT_EQ(frame.frame_id, 5u);
  EXPECT_EQ(frame.timestamp, 9005u);
  EXPECT_EQ(frame.flags, 1);
  EXPECT_EQ(frame.fragment_count, 1);
  EXPECT_EQ(join_fragments(std::move(frame)), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(FrameAssembly, OutOfOrderAndDuplicateFragments) {
  Fixture fx;
  PartialFrames frames;
  // 2, 0, 1 of three: joined in index order; an empty payload fills its slot.
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(1, 2, 3, {30}))));
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(1, 0, 3, {10, 11}))));
  auto done = add(frames, fx.fragment(1, 1, 3, {}));
  ASSERT_TRUE(std::holds_alternative<Complete>(done));
  EXPECT_EQ(join_fragments(std::get<Complete>(std::move(done)).frame),
            (std::vector<std::uint8_t>{10, 11, 30}));

  // Fragment 1 twice, then 0: the first copy of fragment 1 is used.
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(2, 1, 2, {1}))));
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(2, 1, 2, {9}))));
  done = add(frames, fx.fragment(2, 0, 2, {0}));
  ASSERT_TRUE(std::holds_alternative<Complete>(done));
  EXPECT_EQ(join_fragments(std::get<Complete>(std::move(done)).frame),
            (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(frames.empty());
}

TEST(FrameAssembly, InconsistentFragmentsAreRejected) {
  Fixture fx;
  PartialFrames frames;
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(3, 0, 2, {1}))));
  auto mismatch = add_fragment(frames, fx.fragment(3, 1, 3, {2}), next_arrival());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), MediaError::Kind::VideoFormat);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.at(3).remaining, 1u);
  EXPECT_EQ(frames.at(3).fragment_count, 2);
  // Counts of zero and indexes past the count never open a frame.
  EXPECT_FALSE(add_fragment(frames, fx.fragment(4, 0, 0), next_arrival()));
  EXPECT_FALSE(add_fragment(frames, fx.fragment(4, 2, 2), next_arrival()));
  EXPECT_EQ(frames.size(), 1u);
}

// Past sixteen unfinished frames, the one that has gone longest without a new fragment
// goes, whatever its id: frames that stopped arriving cannot push out the one arriving now.
TEST(FrameAssembly, SeventeenthUnfinishedFrameDropsTheStalest) {
  Fixture fx;
  PartialFrames frames;
  std::vector<std::uint32_t> ids = {4294967290u};
  for (std::uint32_t id = 0; id < 15; ++id) ids.push_back(id);
  for (std::uint32_t id : ids) {
    EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(id, 0, 3))));
  }
  // Frame 4294967290 gets another fragment, a duplicate refreshes nothing: 0 is stalest.
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(4294967290u, 1, 3))));
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(0, 0, 3))));
  EXPECT_TRUE(std::holds_alternative<IncompleteOverflow>(add(frames, fx.fragment(15, 0, 3))));
  EXPECT_EQ(frames.size(), 16u);
  EXPECT_EQ(frames.count(0), 0u);
  EXPECT_EQ(frames.count(4294967290u), 1u);
  EXPECT_EQ(frames.count(15), 1u);
  // A fragment of a frame already open does not overflow again.
  EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(5, 1, 3))));

  // Sixteen forged frames with ids far ahead, sent once: the stream's next real frames
  // still complete, one after the other.
  frames.clear();
  for (std::uint32_t id = 0x7FFFFFF0u; id <= 0x7FFFFFFFu; ++id) {
    (void)add(frames, fx.fragment(id, 0, 2));
  }
  EXPECT_TRUE(std::holds_alternative<IncompleteOverflow>(add(frames, fx.fragment(20, 0, 2))));
  EXPECT_EQ(frames.count(0x7FFFFFF0u), 0u);
  EXPECT_TRUE(std::holds_alternative<Complete>(add(frames, fx.fragment(20, 1, 2))));
  for (std::uint32_t id = 21; id < 24; ++id) {
    EXPECT_TRUE(std::holds_alternative<Incomplete>(add(frames, fx.fragment(id, 0, 2))));
    EXPECT_TRUE(std::holds_alternative<Complete>(add(frames, fx.fragment(id, 1, 2))));
  }
}

TEST(FrameAssembly, FrameIdOrderAcrossTheWrap) {
  struct Case {
    std::uint32_t a, b;
    bool newer;
  };
  for (const Case c : {Case{1, 0, true}, Case{0, 1, false}, Case{5, 5, false},
                       Case{0, 4294967295u, true}, Case{3, 4294967290u, true},
                       Case{4294967290u, 3, false}, Case{0x80000000u, 0, false},
                       Case{0, 0x80000000u, false}, Case{0x7fffffffu, 0, true}}) {
    EXPECT_EQ(frame_id_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

TEST(FrameAssembly, DropOlderFramesKeepsOnlyNewerOnes) {
  Fixture fx;
  PartialFrames frames;
  for (std::uint32_t id : {8u, 9u, 10u, 12u, 4294967290u}) (void)add(frames, fx.fragment(id, 0, 2));
  drop_older_frames(frames, 10);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.count(12), 1u);

  (void)add(frames, fx.fragment(4294967290u, 0, 2));
  drop_older_frames(frames, 3);  // 4294967290 is not newer than 3
  EXPECT_EQ(frames.count(4294967290u), 0u);
  EXPECT_EQ(frames.count(12), 1u);
}

// What a frame holds is charged to the engine's memory as it arrives, whatever the frame
// announces, and given back however the frame ends.
TEST(FrameAssembly, MemoryFollowsWhatArrived) {
  Fixture fx;
  auto memory = std::make_shared<FrameMemory>();
  PartialFrames frames;
  const std::size_t one = FRAME_ASSEMBLY_COST + FRAGMENT_COST + 1000;
  for (std::uint16_t count : {std::uint16_t{2}, std::uint16_t{65535}}) {
    (void)add_fragment(frames, fx.fragment(count, 1, count, std::vector<std::uint8_t>(1000)),
                       next_arrival(), memory);
    EXPECT_EQ(frames.at(count).charge.bytes(), one) << count;
    EXPECT_EQ(frames.at(count).fragments.size(), 1u);
  }
  EXPECT_EQ(memory->used, 2 * one);
  EXPECT_EQ(stored_bytes(frames), 2 * one);

  // A duplicate adds nothing.
  (void)add_fragment(frames, fx.fragment(2, 1, 2, {7}), next_arrival(), memory);
  EXPECT_EQ(memory->used, 2 * one);

  auto done = add_fragment(frames, fx.fragment(2, 0, 2, {}), next_arrival(), memory);  // frame 2 done
  ASSERT_TRUE(done && std::holds_alternative<Complete>(*done));
  EXPECT_EQ(memory->used, 2 * one + FRAGMENT_COST);  // still held by the completed frame
  EXPECT_EQ(join_fragments(std::get<Complete>(std::move(*done)).frame).size(), 1000u);
  EXPECT_EQ(memory->used, one);
  EXPECT_EQ(drop_stalest_partial_frame(frames)->frame_id, 65535u);
  EXPECT_EQ(memory->used, 0u);
  EXPECT_FALSE(drop_stalest_partial_frame(frames));

  (void)add_fragment(frames, fx.fragment(9, 0, 3), next_arrival(), memory);
  frames.clear();
  EXPECT_EQ(memory->used, 0u);
}

TEST(FrameAssembly, FragmentIndexesInAnyOrder) {
  FragmentIndexes arrived;
  struct Step {
    std::uint16_t index;
    bool fresh;
  };
  for (const Step step : {Step{65534, true}, Step{0, true}, Step{64, true}, Step{63, true},
                          Step{65534, false}, Step{128, true}, Step{65, true}, Step{0, false},
                          Step{64, false}, Step{65535, true}, Step{1, true}, Step{128, false},
                          Step{63, false}, Step{65535, false}}) {
    EXPECT_EQ(arrived.insert(step.index), step.fresh) << step.index;
  }
}

}  // namespace
}  // namespace zandrel::media
