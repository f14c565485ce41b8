#pragma once
// Two engines' sessions sharing one MLS epoch, with helpers to move video packets from one
// to the other and to read the events they emitted.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2ee/frame_keys.h"
#include "e2ee/mls_session.h"
#include "engine/event_channel.h"
#include "engine/video_receive.h"
#include "engine/video_send.h"
#include "engine/voice_session.h"
#include "media/encoded_video_frame.h"
#include "media/media_packet.h"
#include "media/video_queue.h"

namespace zandrel::engine::video_fixture {

using Bytes = std::vector<std::uint8_t>;

// Leaf i belongs to user 100 + i and has relay participant id 1000 + i.
inline e2ee::MemberMap video_members() {
  e2ee::MemberMap members;
  for (std::uint32_t leaf : {0u, 1u}) {
    const std::string id = std::to_string(100 + leaf);
    members[leaf] = Bytes(id.begin(), id.end());
  }
  return members;
}

inline e2ee::MlsSession mls_for_leaf(std::uint32_t leaf) {
  SecretBytes base_key(e2ee::BASE_KEY_LENGTH);
  for (std::size_t i = 0; i < base_key.size(); ++i) base_key[i] = static_cast<std::uint8_t>(i * 7);
  auto keys = e2ee::assemble_frame_keys(std::move(base_key), video_members(), 3, leaf);
  EXPECT_TRUE(keys);
  e2ee::MlsSession mls;
  mls.current_keys = std::move(*keys);
  return mls;
}

struct Peer {
  std::uint32_t leaf = 0;
  EventReceiver events;
  VoiceSession session;

  // Every event emitted so far, in order.
  std::vector<EngineEvent> take_events() {
    std::vector<EngineEvent> out;
    for (;;) {
      auto received = events.receive(std::chrono::steady_clock::now());
      if (received.status != EventReceiver::Status::Event) break;
      out.push_back(std::move(*received.event));
    }
    return out;
  }
};

class VideoPathTest : public ::testing::Test {
 protected:
  // A connected member of the group: relay assignment, an (unopened) socket and MLS keys.
  std::unique_ptr<Peer> make_peer(std::uint32_t leaf, VideoMode mode = VideoMode::Encoded,
                                  std::uint32_t video_bitrate = 2'500'000) {
    auto [sender, receiver] = make_event_channel();
    auto opus = media::OpusEncoder::create(32000);
    EXPECT_TRUE(opus);
    VoiceSettings settings;
    settings.video_mode = mode;
    settings.video_bitrate = video_bitrate;
    auto peer = std::unique_ptr<Peer>(new Peer{
        leaf, std::move(receiver),
        new_voice_session(100 + leaf, settings, std::move(*opus), EventSink(std::move(sender)))});
    VoiceSession& s = peer->session;
    s.channel = 7;
    s.mls = mls_for_leaf(leaf);
    s.sfu_assignment = SfuAssignment{"relay:1", 7, {}, 1000 + leaf};
    s.socket = std::make_shared<asio::ip::udp::socket>(io_);
    return peer;
  }

  // Takes every queued packet of `from` and hands it to `to`.
  static std::vector<Bytes> take_packets(Peer& from) {
    std::vector<Bytes> packets;
    while (!from.session.video_queue.packets.empty()) {
      packets.push_back(from.session.video_queue.packets.pop_front());
    }
    from.session.video_queue.queued_bytes = 0;
    return packets;
  }

  static void deliver(Peer& to, const std::vector<Bytes>& packets,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    for (const Bytes& datagram : packets) {
      auto parsed = media::parse_media_packet(datagram);
      ASSERT_TRUE(parsed);
      const auto* fragment = std::get_if<media::VideoFragment>(&*parsed);
      ASSERT_NE(fragment, nullptr);
      receive_video_fragment(to.session, *fragment, now);
    }
  }

  asio::io_context io_;
};

// A frame of `data_bytes` bytes of `fill`, with timestamp 90000 + fill.
inline media::EncodedVideoFrame frame_of(std::size_t data_bytes, bool keyframe,
                                         std::uint8_t fill, std::string codec = "vp8") {
  media::EncodedVideoFrame frame;
  frame.codec = std::move(codec);
  frame.data.assign(data_bytes, fill);
  frame.timestamp = 90000u + fill;
  frame.width = 320;
  frame.height = 240;
  frame.keyframe = keyframe;
  return frame;
}

// The video events `peer` emitted since the last call.
inline std::vector<EngineEvent::Video> videos(Peer& peer) {
  std::vector<EngineEvent::Video> out;
  for (auto& e : peer.take_events()) {
    if (auto* v = std::get_if<EngineEvent::Video>(&e.value)) out.push_back(std::move(*v));
  }
  return out;
}

// A camera sender (leaf 1, participant 1001) and a receiver (leaf 0), both connected.
class VideoReceiveTest : public VideoPathTest {
 protected:
  void SetUp() override {
    sender = make_peer(1);
    sender->session.send_camera = true;
    sync_video_senders(sender->session);
    (void)sender->take_events();
    receiver = make_peer(0);
  }

  // The packets of one camera frame of the sender.
  std::vector<Bytes> send(const media::EncodedVideoFrame& frame,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    send_video_frame(sender->session, media::VideoSource::Camera, frame, now);
    return take_packets(*sender);
  }

  const VideoStream& camera_stream() {
    return receiver->session.video_streams.at({1001u, std::uint8_t{2}});
  }

  std::unique_ptr<Peer> sender;
  std::unique_ptr<Peer> receiver;
};

}  // namespace zandrel::engine::video_fixture
