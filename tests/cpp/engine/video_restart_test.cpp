// Senders that set a source up again count frames from 0; relays lose, duplicate, reorder,
// and anyone on the relay can replay what it saw. A receiver delivers every new run from
// its keyframe, asks again when that keyframe is lost, and never goes back to older frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "engine/video_receive.h"
#include "engine/video_send.h"
#include "engine/video_streams.h"
#include "camera_call_fixture.h"

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using video_fixture::Bytes;
using video_fixture::CameraCall;
using video_fixture::Clock;
using video_fixture::completed_by_copy;
using video_fixture::forged_camera_fragment;
using video_fixture::losing;
using video_fixture::set_keyframe_bit;

// A new run after runs of any length, with its keyframe arriving, lost on the way (and the
// next frame completed by a copy that claims to be a keyframe), spoiled by a fragment
// forged under its header, or sent after a fragment of frame 0 with another header was
// forged while the camera was off: the new run is delivered from a keyframe, at once or
// after one keyframe request.
TEST_F(CameraCall, NewRunIsDeliveredFromItsKeyframe) {
  enum class Start { Arrives, Displaces, Lost, Claimed, Spoiled };
  for (const int run : {1, 8, 16, 17, 60}) {
    for (const Start start :
         {Start::Arrives, Start::Displaces, Start::Lost, Start::Claimed, Start::Spoiled}) {
      SCOPED_TRACE("run of " + std::to_string(run) + ", start " +
                   std::to_string(static_cast<int>(start)));
      start_over();
      for (int i = 0; i < run; ++i) step(static_cast<std::uint8_t>(i), i == 0);
      ASSERT_EQ(fills_since(now - 1h).size(), static_cast<std::size_t>(run));

      restart_camera();
      const Bytes junk(500, 0x5A);
      if (start == Start::Displaces || start == Start::Spoiled) {
        // The new keyframe has 3 fragments and the timestamp of fill 100.
        auto forged = forged_camera_fragment(0, start == Start::Spoiled ? 3 : 7, junk);
        forged.flags = 1;
        forged.timestamp = 90100;
        receive_video_fragment(receiver->session, forged, now);
      }
      const auto restarted = now;
      step(100, true, start == Start::Lost || start == Start::Claimed ? losing(1) : nullptr);
      step(101, false, start == Start::Claimed ? completed_by_copy(set_keyframe_bit) : nullptr);
      for (std::uint8_t fill = 102; fill < 160; ++fill) step(fill);

      const auto after = fills_since(restarted);
      ASSERT_FALSE(after.empty());
      const auto first = std::find_if(delivered.begin(), delivered.end(),
                                       [&](const Delivered& d) { return d.at > restarted; });
      EXPECT_GE(first->fill, 100) << "an old frame after the restart";
      EXPECT_TRUE(first->keyframe);
      if (start == Start::Arrives || start == Start::Displaces) {
        EXPECT_EQ(first->fill, 100);
        EXPECT_LE(first->at - restarted, 1s);
        EXPECT_TRUE(requests.empty());
      } else {
        ASSERT_FALSE(requests.empty());
        EXPECT_LE(requests.front() - restarted, 500ms);
        EXPECT_LE(first->at - restarted, 2s);
      }
      // From there on every frame, in order.
      for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + 1);
      EXPECT_EQ(after.back(), 159);
    }
  }
}

// The camera starts over and its first frames, as many as the run before sent, are
// dropped by the engine for their codec name: they use no counter, so the next frame with
// a valid name carries the old run's next id and the next counter. It goes out only after
// a keyframe of the new run, from which the stream goes on.
TEST_F(CameraCall, RestartWhoseFirstFramesAreDroppedGoesOnFromAKeyframe) {
  for (const int run : {1, 8, 30}) {
    SCOPED_TRACE("run of " + std::to_string(run));
    start_over();
    std::uint8_t fill = 0;
    for (; fill < run; ++fill) step(fill, fill == 0);
    ASSERT_EQ(fills_since(now - 1h).size(), static_cast<std::size_t>(run));

    restart_camera();
    const auto restarted = now;
    codec = std::string(256, 'c');
    for (const std::uint8_t end = fill + run; fill < end; ++fill) step(fill, fill == end - run);
    codec = "vp8";
    for (const std::uint8_t end = fill + 30; fill < end; ++fill) step(fill);

    const auto after = fills_since(restarted);
    ASSERT_FALSE(after.empty()) << "nothing delivered since the restart";
    const auto first = std::find_if(delivered.begin(), delivered.end(),
                                    [&](const Delivered& d) { return d.at > restarted; });
    EXPECT_TRUE(first->keyframe) << "a delta frame on a picture of the run before";
    EXPECT_LE(first->at - restarted, (run + 15) * 40ms);
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + 1);
    EXPECT_EQ(after.back(), fill - 1);
  }
}

// The previous run's last frame, unfinished for a lost fragment, does not spoil the new
// run's frame of the same id.
TEST_F(CameraCall, UnfinishedFrameOfThePreviousRunIsForgotten) {
  for (std::uint8_t i = 0; i < 10; ++i) step(i, i == 0);
  step(10, false, losing(0));
  restart_camera();
  const auto restarted = now;
  for (std::uint8_t i = 100; i < 115; ++i) step(i, i == 100);
  std::vector<std::uint8_t> expected(15);
  std::iota(expected.begin(), expected.end(), std::uint8_t{100});
  EXPECT_EQ(fills_since(restarted), expected);
  EXPECT_TRUE(requests.empty());
}

// Frame ids run on across 2^32 within one run: nothing there looks like a new run.
TEST_F(CameraCall, FrameIdsRunOnAcrossTheWrap) {
  sender->session.video_senders.at(media::VideoSource::Camera).frame_id = 0u - 3;
  for (std::uint8_t i = 0; i < 6; ++i) step(i, i == 0);
  EXPECT_EQ(fills_since(now - 1h), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(camera_stream().last_completed, 2u);
  EXPECT_TRUE(requests.empty());
}

// Frames older than the newest delivered one, whatever their ids and however they come
// back, are never delivered and leave the stream where it was.
TEST_F(CameraCall, OldFramesNeverMoveTheStreamBack) {
  // The keyframes of frame ids 20 and 40 lose a fragment each: the stream asks for another
  // and goes on.
  std::vector<Bytes> unopened[2];
  const auto keep_and_lose = [](std::vector<Bytes>& kept) {
    return [&kept](std::vector<Bytes> packets) {
      kept = packets;
      return losing(0)(std::move(packets));
    };
  };
  std::vector<std::vector<Bytes>> history;
  const auto keep = [&](std::vector<Bytes> packets) {
    history.push_back(packets);
    return packets;
  };
  for (std::uint8_t i = 0; i < 75; ++i) {
    if (i == 20 || i == 40) {
      step(i, true, keep_and_lose(unopened[i / 40]));
    } else {
      step(i, i == 0, keep);
    }
  }
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(delivered.back().fill, 74);
  const auto settled = [&] {
    const VideoStream& stream = camera_stream();
    return std::pair{stream.last_completed, stream.broken};
  };
  const auto before = settled();

  struct Case {
    const char* name;
    std::vector<Bytes> packets;
  };
  std::vector<Case> cases{
      {"keyframe that never opened, replayed 30 frames later", unopened[1]},
      {"frame delivered before, duplicated", history.back()},
      {"every frame before, in reverse", {}},
  };
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    cases.back().packets.insert(cases.back().packets.end(), it->begin(), it->end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(*receiver, c.packets, now);
    tick();
    EXPECT_TRUE(videos(*receiver).empty());
    EXPECT_EQ(settled(), before);
    EXPECT_EQ(requests.size(), 2u);
  }
  step(75);
  EXPECT_EQ(delivered.back().fill, 75);

  // After a restart the old run's ids lie ahead of the new run's: its keyframe that never
  // opened still does not count.
  restart_camera();
  for (std::uint8_t i = 100; i < 110; ++i) step(i, i == 100);
  ASSERT_EQ(delivered.back().fill, 109);
  deliver(*receiver, unopened[0], now);
  tick();
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_FALSE(camera_stream().broken);
  EXPECT_EQ(camera_stream().last_completed, 9u);
  step(110);
  EXPECT_EQ(delivered.back().fill, 110);
  EXPECT_EQ(requests.size(), 2u);
}

// A keyframe held back by the relay behind many later frames is too late: it is not
// delivered after them, and the frames that follow it are not either.
TEST_F(CameraCall, KeyframeLateByReorderingIsNotDelivered) {
  for (std::uint8_t i = 0; i < 10; ++i) step(i, i == 0);
  std::vector<Bytes> held;
  step(10, true, [&](std::vector<Bytes> packets) {
    held = std::move(packets);
    return std::vector<Bytes>{};
  });
  for (std::uint8_t i = 11; i < 40; ++i) step(i);
  ASSERT_FALSE(requests.empty());
  const auto resumed = std::find_if(delivered.begin(), delivered.end(),
                                    [](const Delivered& d) { return d.fill > 10; });
  ASSERT_NE(resumed, delivered.end());
  EXPECT_TRUE(resumed->keyframe);
  const auto last = camera_stream().last_completed;

  deliver(*receiver, held, now);
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_EQ(camera_stream().last_completed, last);
  EXPECT_FALSE(camera_stream().broken);
}

// Duplicated and reordered fragments around a restart cost nothing: every frame of both
// runs arrives once, in order, and no keyframe is asked for.
TEST_F(CameraCall, DuplicatesAndReorderingAroundARestartCostNothing) {
  // Each of a frame's packets comes twice in a row, after a late copy of the previous
  // frame's last fragment and before the whole previous frame again, in reverse.
  std::vector<Bytes> previous;
  const auto with_copies = [&](std::vector<Bytes> packets) {
    std::vector<Bytes> out;
    if (!previous.empty()) out.push_back(previous.back());
    for (const Bytes& packet : packets) out.insert(out.end(), 2, packet);
    out.insert(out.end(), previous.rbegin(), previous.rend());
    previous = std::move(packets);
    return out;
  };
  for (const std::uint8_t run : {1, 5}) {
    SCOPED_TRACE("run of " + std::to_string(run));
    start_over();
    previous.clear();
    std::vector<std::uint8_t> expected;
    for (std::uint8_t i = 0; i < run; ++i) {
      step(i, i == 0, with_copies);
      expected.push_back(i);
    }
    restart_camera();
    for (std::uint8_t i = 100; i < 105; ++i) {
      step(i, i == 100, with_copies);
      expected.push_back(i);
    }
    std::vector<std::uint8_t> fills;
    for (const auto& d : delivered) fills.push_back(d.fill);
    EXPECT_EQ(fills, expected);
    EXPECT_TRUE(requests.empty());
  }
}

// A frame id given up to the memory bound before the stream was proven is taken again
// once the stream delivers.
TEST_F(CameraCall, FrameGivenUpBeforeTheStreamOpenedIsTakenLater) {
  const Bytes junk(1181, 0x5A);
  auto forged = forged_camera_fragment(3, 65535, junk);
  const std::size_t fit = MAX_UNPROVEN_STREAM_FRAME_BYTES / (1181 + media::FRAGMENT_COST);
  for (std::size_t i = 0; i <= fit; ++i) {
    forged.fragment_index = static_cast<std::uint16_t>(i);
    receive_video_fragment(receiver->session, forged, now);
  }
  ASSERT_EQ(camera_stream().abandoned, 3u);
  for (std::uint8_t i = 0; i < 6; ++i) step(i, i == 0);
  EXPECT_EQ(fills_since(now - 1h), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(requests.empty());
}

}  // namespace
}  // namespace zandrel::engine
