/*
 * Tests the jitter buffer through jitter_insert and jitter_next: how sequence numbers are extended
 * across 16-bit wraps, scripted playout, overflow and the adaptive target depth. The expectations
 * fix the rules. The start depth is 2 and the capacity is 10 frames. Each late frame raises the
 * target by one, up to 6, and 1500 on-time frames lower it by one, down to 2. Results are compared
 * as short strings so that a whole playout fits in one script.
 */
#include "engine/jitter_buffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zandrel::engine {
namespace {

// Every test payload is one byte: the low byte of its sequence number, so the frame that
// comes out can be told apart from its neighbours.
std::vector<std::uint8_t> tag(std::uint16_t sequence) {
  return {static_cast<std::uint8_t>(sequence)};
}

void insert(JitterBuffer& buffer, std::uint16_t sequence, bool end_of_burst = false) {
  // Timestamps advance 960 per sequence number, so sequence 3 carries 2880.
  jitter_insert(buffer, sequence, std::uint32_t{sequence} * 960, end_of_burst, tag(sequence));
}

// Returns the extended keys in the buffer's iteration order, which the expectations give as
// ascending.
std::vector<std::uint64_t> keys(const JitterBuffer& buffer) {
  std::vector<std::uint64_t> out;
  for (const auto& [key, frame] : buffer.frames) out.push_back(key);
  return out;
}

// Renders a result as "F<tag>", "L", "L<fec tag>" or "-" for compact expectations.
std::string render(const PlayoutResult& result) {
  if (const auto* frame = std::get_if<PlayoutResult::Frame>(&result.value)) {
    return frame->payload.size() == 1 ? "F" + std::to_string(frame->payload[0]) : "F?";
  }
  if (const auto* lost = std::get_if<PlayoutResult::Lost>(&result.value)) {
    if (!lost->fec_source) return "L";
    return lost->fec_source->size() == 1 ? "L" + std::to_string((*lost->fec_source)[0]) : "L?";
  }
  return "-";
}

struct ExtensionCase {
  const char* name;
  std::vector<std::uint16_t> inserted;
  std::vector<std::uint64_t> stored;
};

TEST(JitterBuffer, ExtendsSequenceNumbersAroundTheHighestSeen) {
  // The first frame is stored one wrap up (0 becomes 65536) so that older frames still have room
  // below it. A sequence less than half a wrap ahead counts as newer: 32767 lands at 98303. A
  // sequence exactly half a wrap away, 32768, counts as older and lands at 32768.
  const std::vector<ExtensionCase> cases = {
      {"first frame lands one wrap up", {0}, {65536}},
      {"older right after the first stays below", {0, 65535}, {65535, 65536}},
      {"wrap keeps counting up", {65534, 65535, 0, 1}, {131070, 131071, 131072, 131073}},
      {"half a wrap ahead is newer", {0, 32767}, {65536, 98303}},
      {"exactly half a wrap away is older", {0, 32768}, {32768, 65536}},
      {"reordered around the wrap", {65535, 1, 0}, {131071, 131072, 131073}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer;
    for (auto s : c.inserted) insert(buffer, s);
    EXPECT_EQ(keys(buffer), c.stored);
  }
}

// A script: "+n" inserts sequence n, "+n!" inserts it with end of burst, anything else is
// the expected rendering of the next jitter_next result.
struct PlayoutCase {
  const char* name;
  std::vector<std::string> script;
};

TEST(JitterBuffer, PlaysOutAccordingToScript) {
  // A frame plays only once two are buffered, and the call that finds that depth plays at once. A
  // gap whose next frame is buffered comes out as Lost, carrying that frame as its FEC source, and
  // the frame itself plays after it. An underrun gives three Lost results and then nothing. A
  // frame whose slot has already been concealed is late and refused.
  const std::vector<PlayoutCase> cases = {
      {"starts at target depth in the same call", {"-", "+1", "-", "+2", "F1", "F2"}},
      {"end of burst starts at once and stops after it", {"+7!", "F7", "-", "-"}},
      {"burst end plays out then refills before playing again",
       {"+1", "+2!", "F1", "F2", "+3", "-", "+4", "F3", "F4"}},
      {"missing frame with the next buffered carries it as FEC source",
       {"+10", "+12", "+13", "F10", "L12", "F12", "F13"}},
      {"underrun gives two more concealment frames, then nothing",
       {"+1", "+2", "F1", "F2", "L", "L", "L", "-", "-"}},
      {"underrun concealment stops once enough frames are back",
       {"+1", "+2", "F1", "F2", "L", "+4", "+5", "F4", "F5"}},
      {"the frame concealed by an underrun is late when it arrives",
       {"+1", "+2", "F1", "F2", "L", "+3", "L", "L", "-"}},
      {"a frame arriving during underrun is held until the depth is reached",
       {"+1", "+2", "F1", "F2", "L", "+4", "L", "L", "-", "+5", "F4", "F5"}},
      {"duplicate is stored once", {"+3", "+3", "+4", "F3", "F4", "L", "L", "L", "-"}},
      {"late frame is refused", {"+5", "+6", "F5", "+4", "F6", "L", "L", "L", "-"}},
      {"overflow drops the oldest and moves the position",
       {"+0", "+1", "+2", "+3", "+4", "+5", "+6", "+7", "+8", "+9", "+10", "F1", "F2"}},
      {"overflow while playing skips ahead",
       {"+0", "+1", "F0", "+3", "+4", "+5", "+6", "+7", "+8", "+9", "+10", "+11", "+12",
        "F3", "F4"}},
      {"reordered frames play in sequence order", {"+2", "+1", "F1", "F2"}},
      {"wrap plays through", {"+65535", "+0", "F255", "F0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer buffer;
    for (std::size_t i = 0; i < c.script.size(); ++i) {
      const std::string& step = c.script[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
      if (step[0] == '+') {
        const bool end = step.back() == '!';
        const auto sequence = static_cast<std::uint16_t>(std::stoul(step.substr(1)));
        insert(buffer, sequence, end);
        // No insert may push the buffer past its capacity, whatever the script does.
        ASSERT_LE(buffer.frames.size(), buffer.capacity);
      } else {
        EXPECT_EQ(render(jitter_next(buffer)), step);
      }
    }
  }
}

TEST(JitterBuffer, OverflowSetsNextSequenceToTheNewOldest) {
  JitterBuffer buffer;
  for (std::uint16_t s = 0; s <= 10; ++s) insert(buffer, s);
  EXPECT_EQ(buffer.frames.size(), 10u);
  // Sequences 0 to 10 fill eleven slots, so the oldest, 0, is dropped and next_sequence moves to
  // the extended value of sequence 1, 65536 + 1.
  EXPECT_EQ(buffer.next_sequence, 65537u);
  EXPECT_FALSE(buffer.playing);
}

TEST(JitterBuffer, LateFramesRaiseTheTargetUpToTheMaximum) {
  JitterBuffer buffer;
  insert(buffer, 100);
  insert(buffer, 101);
  ASSERT_EQ(render(jitter_next(buffer)), "F100");
  ASSERT_EQ(render(jitter_next(buffer)), "F101");
  // Once 100 and 101 have played, each of sequences 90 to 96 is late: the target rises 3, 4, 5, 6
  // and then stays at the maximum, and none of them is stored.
  const std::vector<std::uint64_t> expected = {3, 4, 5, 6, 6, 6, 6};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    insert(buffer, static_cast<std::uint16_t>(90 + i));
    EXPECT_EQ(buffer.target_depth, expected[i]) << "late frame " << i + 1;
  }
  EXPECT_TRUE(buffer.frames.empty());
}

// Plays `count` frames in a row, keeping the buffer exactly at its target depth.
void play_steadily(JitterBuffer& buffer, std::uint16_t& sequence, int count) {
  // One insert and one playout per step, so the depth never grows and every frame is on time.
  for (int i = 0; i < count; ++i) {
    insert(buffer, sequence++);
    ASSERT_TRUE(std::holds_alternative<PlayoutResult::Frame>(jitter_next(buffer).value));
  }
}

TEST(JitterBuffer, TargetDepthFallsAfter1500FramesOnTimeButNotBelowMinimum) {
  JitterBuffer buffer;
  std::uint16_t sequence = 200;
  insert(buffer, sequence++);
  insert(buffer, sequence++);
  ASSERT_EQ(render(jitter_next(buffer)), "F200");
  insert(buffer, 150);  // late: target 3, on-time count restarts
  ASSERT_EQ(buffer.target_depth, 3u);

  // 1499 on-time frames are one short of the 1500 that lower the target.
  play_steadily(buffer, sequence, 1499);
  EXPECT_EQ(buffer.target_depth, 3u);
  insert(buffer, 150);  // another late frame restarts the count
  play_steadily(buffer, sequence, 1499);
  // The second late frame raised the target to 4 and restarted the count, so 1499 more leave it at
  // 4 and the 1500th lowers it to 3.
  EXPECT_EQ(buffer.target_depth, 4u);
  play_steadily(buffer, sequence, 1);
  EXPECT_EQ(buffer.target_depth, 3u);
  play_steadily(buffer, sequence, 1500);
  // Each further 1500 on-time frames lower the target by one, down to 2, where it stays.
  EXPECT_EQ(buffer.target_depth, 2u);
  play_steadily(buffer, sequence, 3000);
  EXPECT_EQ(buffer.target_depth, 2u);
}

}  // namespace
}  // namespace zandrel::engine
