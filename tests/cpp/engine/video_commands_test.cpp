// The video commands as the engine runs them: set_video, push_video and push_image.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/byte_order.h"
#include "engine/command_handling.h"
#include "engine/datagram_channel.h"
#include "video_path_fixture.h"

namespace zandrel::engine {
namespace {

using video_fixture::Bytes;
using video_fixture::VideoPathTest;

// Each test gets one peer and runs commands against its session, then reads the events and packets
// back from that peer.
class VideoCommands : public VideoPathTest {
 protected:
  void SetUp() override { peer = make_peer(1); }

  // Runs the command coroutine on a fresh io_context until it finishes, so every effect of the
  // command has happened before the events are taken. Taking them drains them, so each call
  // returns only its own.
  std::vector<EngineEvent> handle(EngineCommand command) {
    asio::io_context io;
    asio::co_spawn(io, handle_command(peer->session, datagrams.sender, std::move(command)),
                   asio::detached);
    io.run();
    return peer->take_events();
  }

  std::unique_ptr<video_fixture::Peer> peer;
  DatagramChannel datagrams = make_datagram_channel(nullptr);
};

// Turning screen and camera on from off gives a keyframe request for each source, screen first,
// then the announcement as a Send.
TEST_F(VideoCommands, SetVideoRequestsKeyframesBeforeAnnouncing) {
  const auto events = handle(EngineCommand::SetVideo{true, true});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<EngineEvent::KeyframeRequested>(events[0].value).source,
            media::VideoSource::Screen);
  EXPECT_EQ(std::get<EngineEvent::KeyframeRequested>(events[1].value).source,
            media::VideoSource::Camera);
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Send>(events[2].value));
  // Enabled again: only the announcement.
  EXPECT_EQ(handle(EngineCommand::SetVideo{true, true}).size(), 1u);
}

TEST_F(VideoCommands, PushImageEncodesAndQueuesAKeyframeThenPushVideoFollows) {
  (void)handle(EngineCommand::PushImage{media::VideoSource::Camera, 64, 48, Bytes(64 * 48 * 4, 80)});
  EXPECT_TRUE(peer->session.h264_encoders.empty());  // not enabled: no encoder

  (void)handle(EngineCommand::SetVideo{false, true});
  (void)handle(EngineCommand::PushImage{media::VideoSource::Camera, 64, 48, Bytes(64 * 48 * 4, 80)});
  // Packets are read at fixed offsets: byte 5 names the source, bytes 6 to 9 hold the big-endian
  // frame index, and byte 14 is the keyframe flag.
  auto packets = take_packets(*peer);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0][5], 2);   // camera
  EXPECT_EQ(packets[0][14], 1);  // keyframe
  // The encoder is sized from the pushed image, here 64 by 48.
  EXPECT_EQ(peer->session.h264_encoders.at(media::VideoSource::Camera).width, 64u);

  media::EncodedVideoFrame frame;
  frame.codec = "vp8";
  frame.data = {1, 2, 3};
  (void)handle(EngineCommand::PushVideo{media::VideoSource::Camera, frame});
  packets = take_packets(*peer);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(load_be32(&packets[0][6]), 1u);  // the second frame of the source
  EXPECT_EQ(packets[0][14], 0);
}

// A 5000-byte frame fills the queue, and negative tokens check that disconnect clears that debt
// instead of keeping it.
TEST_F(VideoCommands, DisconnectResetsTheQueueToItsPacedState) {
  VoiceSession& s = peer->session;
  (void)handle(EngineCommand::SetVideo{true, false});
  media::EncodedVideoFrame frame;
  frame.data.assign(5000, 1);
  (void)handle(EngineCommand::PushVideo{media::VideoSource::Screen, frame});
  s.video_queue.tokens = -300;
  disconnect_media(s);
  EXPECT_TRUE(s.video_queue.packets.empty());
  EXPECT_EQ(s.video_queue.queued_bytes, 0u);
  EXPECT_EQ(s.video_queue.tokens, 0.0);
  // Rate, byte limit and burst go back to these fixed values, whatever the queue held before.
  EXPECT_EQ(s.video_queue.rate, 625000.0);
  EXPECT_EQ(s.video_queue.byte_limit, 625000u);
  EXPECT_EQ(s.video_queue.burst, 16384.0);
}

}  // namespace
}  // namespace zandrel::engine
