// Only a frame's header as its first fragment brought it, which the frame is opened under,
// is authenticated. A copy of a later fragment can claim another keyframe bit or timestamp;
// when that copy completes the frame, the frame is still handled and delivered as sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "camera_call_fixture.h"
#include "common/byte_order.h"

namespace zandrel::engine {
namespace {

using video_fixture::Bytes;
using video_fixture::CameraCall;
using video_fixture::completed_by_copy;
using video_fixture::set_keyframe_bit;
using video_fixture::TIMESTAMP_OFFSET;
using video_fixture::FLAGS_OFFSET;

TEST_F(CameraCall, CompletingCopyCannotChangeTheFrameHeader) {
  struct Case {
    const char* name;
    bool lose_frame_10;
    bool keyframe_11;
    std::function<void(Bytes&)> change;  // to the copy that completes frame 11
    std::vector<std::uint8_t> expected;  // fills delivered after frame 9
    std::size_t requests;
  };
  const auto later_timestamp = [](Bytes& packet) {
    store_be32(packet.data() + TIMESTAMP_OFFSET, load_be32(packet.data() + TIMESTAMP_OFFSET) + 7);
  };
  const Case cases[] = {
      // Built on a frame the receiver never had, it would show a broken picture.
      {"delta frame after a lost one claims to be a keyframe", true, false, set_keyframe_bit,
       {12, 13, 14, 15}, 1},
      {"delta frame in line claims to be a keyframe", false, false, set_keyframe_bit,
       {10, 11, 12, 13, 14, 15}, 0},
      {"keyframe after a lost frame claims to be none", true, true,
       [](Bytes& packet) { packet[FLAGS_OFFSET] &= 0xFE; }, {11, 12, 13, 14, 15}, 0},
      {"another timestamp", false, false, later_timestamp, {10, 11, 12, 13, 14, 15}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    for (std::uint8_t i = 0; i < 10; ++i) step(i, i == 0);
    const auto before = now;
    step(10, false, c.lose_frame_10 ? [](std::vector<Bytes>) { return std::vector<Bytes>{}; }
                                    : std::function<std::vector<Bytes>(std::vector<Bytes>)>{});
    step(11, c.keyframe_11, completed_by_copy(c.change));
    for (std::uint8_t i = 12; i < 16; ++i) step(i);
    EXPECT_EQ(fills_since(before), c.expected);
    EXPECT_EQ(requests.size(), c.requests);
  }
}

}  // namespace
}  // namespace zandrel::engine
