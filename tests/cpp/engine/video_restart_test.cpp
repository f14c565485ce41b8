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
#include "video_path_fixture.h"

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using video_fixture::Bytes;
using video_fixture::frame_of;
using video_fixture::VideoReceiveTest;
using video_fixture::videos;
using Clock = std::chrono::steady_clock;

// The receiver's keyframe request for the sender's camera.
const Bytes CAMERA_REQUEST{0x48, 0, 0, 0x03, 0xE9, 2};

// A camera call in steps of 40 ms: the sending application answers every keyframe request
// that reaches it with a keyframe, the receiver's video tick runs after every frame.
class CameraCall : public VideoReceiveTest {
 protected:
  struct Delivered {
    std::uint8_t fill;  // which frame: frame_of's fill byte, from the timestamp
    bool keyframe;
    Clock::time_point at;
  };

  // Sends one frame (a keyframe when `keyframe` or when one was asked for) with fill byte
  // `fill`, passes its packets through `path`, then runs the receiver's tick.
  void step(std::uint8_t fill, bool keyframe = false,
            const std::function<std::vector<Bytes>(std::vector<Bytes>)>& path = {}) {
    now += 40ms;
    auto packets = send(frame_of(3000, keyframe || std::exchange(asked, false), fill));
    deliver(*receiver, path ? path(std::move(packets)) : packets, now);
    for (auto& v : videos(*receiver)) {
      delivered.push_back({static_cast<std::uint8_t>(v.frame.timestamp - 90000u),
                           v.frame.keyframe, now});
    }
    tick();
  }

  void tick() {
    for (const Bytes& datagram : prepare_video_tick(receiver->session, now)) {
      if (datagram != CAMERA_REQUEST) continue;
      asked = true;
      requests.push_back(now);
    }
  }

  // Turns the camera off and on again: its frame ids start over at 0.
  void restart_camera() {
    sender->session.send_camera = false;
    sync_video_senders(sender->session);
    sender->session.send_camera = true;
    sync_video_senders(sender->session);
    (void)sender->take_events();
  }

  // The fill bytes of the frames delivered at or after `since`.
  std::vector<std::uint8_t> fills_since(Clock::time_point since) const {
    std::vector<std::uint8_t> out;
    for (const auto& d : delivered) {
      if (d.at > since) out.push_back(d.fill);
    }
    return out;
  }

  Clock::time_point now = Clock::now();
  bool asked = false;
  std::vector<Delivered> delivered;
  std::vector<Clock::time_point> requests;
};

// A fragment under the camera's sender id that nobody in the group sent.
media::VideoFragment forged_camera_fragment(std::uint32_t frame_id, std::uint16_t count,
                                            const Bytes& payload) {
  media::VideoFragment forged;
  forged.sender = 1001;
  forged.stream = 2;
  forged.frame_id = frame_id;
  forged.fragment_count = count;
  forged.payload = payload;
  return forged;
}

// Without the packet at `index`.
std::function<std::vector<Bytes>(std::vector<Bytes>)> losing(std::size_t index) {
  return [index](std::vector<Bytes> packets) {
    packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(index));
    return packets;
  };
}

// A new run after runs of any length, with its keyframe arriving, lost on the way, or
// spoiled by a fragment of frame 0 with another count forged while the camera was off:
// the new run is delivered from a keyframe, at once or after one keyframe request.
TEST_F(CameraCall, NewRunIsDeliveredFromItsKeyframe) {
  enum class Start { Arrives, Lost, Spoiled };
  for (const int run : {1, 8, 16, 17, 60}) {
    for (const Start start : {Start::Arrives, Start::Lost, Start::Spoiled}) {
      SCOPED_TRACE("run of " + std::to_string(run) + ", start " +
                   std::to_string(static_cast<int>(start)));
      SetUp();
      now = Clock::now();
      asked = false;
      delivered.clear();
      requests.clear();
      for (int i = 0; i < run; ++i) step(static_cast<std::uint8_t>(i), i == 0);
      ASSERT_EQ(fills_since(now - 1h).size(), static_cast<std::size_t>(run));

      restart_camera();
      if (start == Start::Spoiled) {
        const Bytes junk(500, 0x5A);
        auto forged = forged_camera_fragment(0, 7, junk);
        forged.flags = 1;
        receive_video_fragment(receiver->session, forged, now);
      }
      const auto restarted = now;
      step(100, true, start == Start::Lost ? losing(1) : nullptr);
      for (std::uint8_t fill = 101; fill < 160; ++fill) step(fill);

      const auto after = fills_since(restarted);
      ASSERT_FALSE(after.empty());
      const auto first = std::find_if(delivered.begin(), delivered.end(),
                                       [&](const Delivered& d) { return d.at > restarted; });
      EXPECT_GE(first->fill, 100) << "an old frame after the restart";
      EXPECT_TRUE(first->keyframe);
      if (start == Start::Arrives) {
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
  const auto shuffled_twice = [](std::vector<Bytes> packets) {
    std::vector<Bytes> out(packets.rbegin(), packets.rend());
    out.insert(out.end(), packets.begin(), packets.end());
    return out;
  };
  std::vector<Bytes> previous;
  const auto with_previous = [&](std::vector<Bytes> packets) {
    auto out = shuffled_twice(packets);
    out.insert(out.end(), previous.begin(), previous.end());  // the frame before, again
    previous = std::move(packets);
    return out;
  };
  for (std::uint8_t i = 0; i < 5; ++i) step(i, i == 0, with_previous);
  restart_camera();
  for (std::uint8_t i = 100; i < 105; ++i) step(i, i == 100, with_previous);
  std::vector<std::uint8_t> fills;
  for (const auto& d : delivered) fills.push_back(d.fill);
  EXPECT_EQ(fills, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 100, 101, 102, 103, 104}));
  EXPECT_TRUE(requests.empty());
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
