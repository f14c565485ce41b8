#include "engine/video_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "engine/voice_session.h"
#include "group_events_fixture.h"
#include "media/h264_encoder.h"
#include "video_path_fixture.h"

namespace zandrel::engine {
namespace {

using video_fixture::Bytes;
using video_fixture::CHANNEL;
using video_fixture::commit_of;
using video_fixture::handle;
using video_fixture::Peer;
using video_fixture::ready;
using video_fixture::VideoPathTest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

media::EncodedVideoFrame frame_of(std::size_t data_bytes, bool keyframe = false,
                                  std::string codec = "avc1.42e033") {
  media::EncodedVideoFrame frame;
  frame.codec = std::move(codec);
  frame.data.assign(data_bytes, 0xAB);
  frame.timestamp = 0x01020304;
  frame.width = 640;
  frame.height = 360;
  frame.keyframe = keyframe;
  return frame;
}

std::vector<media::VideoSource> keyframe_requests(const std::vector<EngineEvent>& events) {
  std::vector<media::VideoSource> sources;
  for (const auto& e : events) {
    if (const auto* k = std::get_if<EngineEvent::KeyframeRequested>(&e.value)) {
      sources.push_back(k->source);
    }
  }
  return sources;
}

TEST_F(VideoPathTest, SyncCreatesAndRemovesSendersOnlyWhileConnected) {
  auto peer = make_peer(1);
  VoiceSession& s = peer->session;
  s.send_camera = true;
  auto socket = std::exchange(s.socket, nullptr);
  sync_video_senders(s);  // no socket: nothing
  EXPECT_TRUE(s.video_senders.empty());
  s.socket = socket;

  // An encoder made earlier gets its keyframe flag set.
  s.h264_encoders[media::VideoSource::Camera].force_keyframe = false;
  sync_video_senders(s);
  ASSERT_EQ(s.video_senders.size(), 1u);
  const auto& state = s.video_senders.at(media::VideoSource::Camera);
  EXPECT_EQ(state.participant, 1001u);
  EXPECT_EQ(state.frame_id, 0u);
  EXPECT_EQ(state.stream_index, 1);
  EXPECT_TRUE(s.h264_encoders.at(media::VideoSource::Camera).force_keyframe);
  EXPECT_EQ(keyframe_requests(peer->take_events()),
            std::vector<media::VideoSource>{media::VideoSource::Camera});

  s.video_senders.at(media::VideoSource::Camera).frame_id = 9;
  sync_video_senders(s);  // already sending: unchanged, silent
  EXPECT_EQ(s.video_senders.at(media::VideoSource::Camera).frame_id, 9u);
  s.send_camera = false;
  s.send_screen = true;
  sync_video_senders(s);
  EXPECT_EQ(s.video_senders.count(media::VideoSource::Camera), 0u);
  EXPECT_EQ(keyframe_requests(peer->take_events()),
            std::vector<media::VideoSource>{media::VideoSource::Screen});
}

TEST_F(VideoPathTest, FragmentsAtTheDatagramLimit) {
  auto peer = make_peer(1);
  VoiceSession& s = peer->session;
  s.send_screen = true;
  sync_video_senders(s);
  (void)peer->take_events();

  // Learn the protection overhead from a first frame, then aim at exact lengths.
  send_video_frame(s, media::VideoSource::Screen, frame_of(0, true));
  const std::size_t overhead = s.video_queue.packets.front().size() - 19;
  (void)take_packets(*peer);

  struct Case {
    std::size_t protected_length;
    std::vector<std::size_t> packet_sizes;
  };
  for (const Case& c : {Case{1181, {1200}}, Case{1182, {1200, 20}}, Case{2362, {1200, 1200}}}) {
    const std::uint32_t frame_id = s.video_senders.at(media::VideoSource::Screen).frame_id;
    send_video_frame(s, media::VideoSource::Screen, frame_of(c.protected_length - overhead, true));
    const auto packets = take_packets(*peer);
    ASSERT_EQ(packets.size(), c.packet_sizes.size()) << c.protected_length;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Bytes& p = packets[i];
      EXPECT_EQ(p.size(), c.packet_sizes[i]);
      EXPECT_EQ(p[0], 0x47);
      EXPECT_EQ(load_be32(&p[1]), 1001u);
      EXPECT_EQ(p[5], 1);  // screen
      EXPECT_EQ(load_be32(&p[6]), frame_id);
      EXPECT_EQ(load_be32(&p[10]), 0x01020304u);
      EXPECT_EQ(p[14], 1);  // keyframe
      EXPECT_EQ(load_be16(&p[15]), i);
      EXPECT_EQ(load_be16(&p[17]), packets.size());
    }
    EXPECT_EQ(s.video_senders.at(media::VideoSource::Screen).frame_id, frame_id + 1);
  }
}

// The frame ids that `packets` carry, in order, one per frame.
std::vector<std::uint32_t> frame_ids(const std::vector<Bytes>& packets) {
  std::vector<std::uint32_t> ids;
  for (const Bytes& p : packets) {
    if (ids.empty() || ids.back() != load_be32(&p[6])) ids.push_back(load_be32(&p[6]));
  }
  return ids;
}

using Change = std::function<void(VoiceSession&)>;

// Why the engine drops a frame given to a sending camera: `spoil` makes the next frame
// fail and `mend` undoes it. `kept` holds the group while there is none.
struct DropReason {
  const char* why;
  Change spoil;
  std::function<media::EncodedVideoFrame(bool keyframe)> frame;
  Change mend;
};

std::vector<DropReason> drop_reasons(std::optional<e2ee::MlsSession>& kept) {
  const auto camera_sender = [](VoiceSession& s) -> e2ee::SenderState& {
    return s.mls->current_keys->senders.at(2);
  };
  const auto nothing = [](VoiceSession&) {};
  return {
      {"no group", [&kept](VoiceSession& s) { kept = std::exchange(s.mls, std::nullopt); },
       [](bool keyframe) { return frame_of(10, keyframe); },
       [&kept](VoiceSession& s) { s.mls = std::move(kept); }},
      {"codec name too long", nothing,
       [](bool keyframe) { return frame_of(10, keyframe, std::string(256, 'c')); }, nothing},
      {"encryption fails", [=](VoiceSession& s) { camera_sender(s).exhausted = true; },
       [](bool keyframe) { return frame_of(10, keyframe); },
       [=](VoiceSession& s) { camera_sender(s).exhausted = false; }},
      {"too large", nothing,
       [](bool keyframe) { return frame_of(65535 * std::size_t{1181}, keyframe); }, nothing},
      // Queued behind the screen's frame larger than the byte limit, it does not fit.
      {"lost in a flush",
       [](VoiceSession& s) {
         s.send_screen = true;
         sync_video_senders(s);
         send_video_frame(s, media::VideoSource::Screen, frame_of(700'000, true));
       },
       [](bool keyframe) { return frame_of(30'000, keyframe); }, nothing},
  };
}

// The camera frames that `packets` carry.
std::vector<Bytes> camera_packets(std::vector<Bytes> packets) {
  std::erase_if(packets, [](const Bytes& p) { return p[5] != 2; });
  return packets;
}

// A frame given to a source that is not sending counts nothing; every frame given to a
// sending source spends its id, whether or not it goes out, and the next frame sent
// carries the id after it.
TEST_F(VideoPathTest, EveryFrameGivenToASendingSourceSpendsItsId) {
  std::optional<e2ee::MlsSession> kept;
  for (const DropReason& c : drop_reasons(kept)) {
    SCOPED_TRACE(c.why);
    auto peer = make_peer(1);
    VoiceSession& s = peer->session;
    send_video_frame(s, media::VideoSource::Camera, frame_of(10, true));  // not enabled: ignored
    EXPECT_TRUE(s.video_queue.packets.empty());
    s.send_camera = true;
    sync_video_senders(s);
    send_video_frame(s, media::VideoSource::Camera, frame_of(10, true));
    EXPECT_EQ(frame_ids(take_packets(*peer)), std::vector<std::uint32_t>{0});

    c.spoil(s);
    const std::uint32_t dropped_id = s.video_senders.at(media::VideoSource::Camera).frame_id;
    send_video_frame(s, media::VideoSource::Camera, c.frame(false));
    EXPECT_TRUE(camera_packets(take_packets(*peer)).empty()) << "the frame went out";
    EXPECT_EQ(s.video_senders.at(media::VideoSource::Camera).frame_id, dropped_id + 1);
    c.mend(s);
    send_video_frame(s, media::VideoSource::Camera, frame_of(10, true));
    EXPECT_EQ(frame_ids(take_packets(*peer)), std::vector<std::uint32_t>{dropped_id + 1});
  }
}

// A run goes out from one of its own keyframes: until one is queued, delta frames are
// dropped and spend their ids. Enabling asks for a keyframe, and a dropped delta frame asks
// again only once 500 ms have passed since the last ask. A new run needs a keyframe of its
// own.
TEST_F(VideoPathTest, ARunGoesOutFromItsOwnKeyframe) {
  auto peer = make_peer(1);
  VoiceSession& s = peer->session;
  const auto t0 = std::chrono::steady_clock::now();
  auto& encoder = s.h264_encoders[media::VideoSource::Camera];
  const auto start_run = [&](std::chrono::steady_clock::time_point at) {
    s.send_camera = true;
    sync_video_senders(s, at);
    EXPECT_EQ(keyframe_requests(peer->take_events()).size(), 1u);
    EXPECT_TRUE(std::exchange(encoder.force_keyframe, false));
  };
  start_run(t0);

  std::uint32_t id = 0;
  const auto expect_step = [&](std::chrono::milliseconds at, bool keyframe, bool sent,
                               bool asks) {
    SCOPED_TRACE(at.count());
    send_video_frame(s, media::VideoSource::Camera, frame_of(10, keyframe), t0 + at);
    EXPECT_EQ(frame_ids(take_packets(*peer)),
              sent ? std::vector<std::uint32_t>{id} : std::vector<std::uint32_t>{});
    EXPECT_EQ(s.video_senders.at(media::VideoSource::Camera).frame_id, ++id);
    EXPECT_EQ(keyframe_requests(peer->take_events()).size(), asks ? 1u : 0u);
    EXPECT_EQ(std::exchange(encoder.force_keyframe, false), asks);
  };
  // Delta frames every 40 ms for 1.2 s: the first 500 ms after enabling ask nothing more.
  for (auto at = 40ms; at <= 1200ms; at += 40ms) {
    expect_step(at, false, false, at == 520ms || at == 1040ms);
  }
  expect_step(1240ms, true, true, false);
  expect_step(1280ms, false, true, false);
  expect_step(3000ms, false, true, false);

  s.send_camera = false;
  sync_video_senders(s, t0 + 3040ms);
  start_run(t0 + 3040ms);
  send_video_frame(s, media::VideoSource::Camera, frame_of(10), t0 + 3080ms);
  EXPECT_TRUE(take_packets(*peer).empty());
  EXPECT_TRUE(peer->take_events().empty()) << "asked again within 500 ms of enabling";
  send_video_frame(s, media::VideoSource::Camera, frame_of(10, true), t0 + 3120ms);
  EXPECT_EQ(frame_ids(take_packets(*peer)), std::vector<std::uint32_t>{1});
}

// A keyframe the engine drops does not start the run, here the camera's second one: the
// delta frame after it is still dropped and asks again, and the run goes out from the next
// keyframe.
TEST_F(VideoPathTest, ADroppedKeyframeDoesNotStartTheRun) {
  std::optional<e2ee::MlsSession> kept;
  for (const DropReason& c : drop_reasons(kept)) {
    SCOPED_TRACE(c.why);
    auto peer = make_peer(1);
    VoiceSession& s = peer->session;
    const auto t0 = std::chrono::steady_clock::now();
    s.send_camera = true;
    sync_video_senders(s);
    send_video_frame(s, media::VideoSource::Camera, frame_of(10, true), t0);
    ASSERT_FALSE(take_packets(*peer).empty());
    s.send_camera = false;
    sync_video_senders(s);
    s.send_camera = true;
    sync_video_senders(s);

    c.spoil(s);
    send_video_frame(s, media::VideoSource::Camera, c.frame(true), t0);
    c.mend(s);
    EXPECT_TRUE(camera_packets(take_packets(*peer)).empty()) << "the keyframe went out";
    (void)peer->take_events();

    send_video_frame(s, media::VideoSource::Camera, frame_of(10), t0 + 1s);
    EXPECT_TRUE(take_packets(*peer).empty()) << "a delta frame went out before the run's keyframe";
    EXPECT_EQ(keyframe_requests(peer->take_events()),
              std::vector<media::VideoSource>{media::VideoSource::Camera});
    send_video_frame(s, media::VideoSource::Camera, frame_of(10, true), t0 + 1040ms);
    send_video_frame(s, media::VideoSource::Camera, frame_of(10), t0 + 1080ms);
    EXPECT_EQ(frame_ids(take_packets(*peer)), (std::vector<std::uint32_t>{2, 3}));
  }
}

// The ways a member enters a group: founding one, or joining from a Welcome.
enum class Entry { CreateGroup, ReadyToFound, Welcome };

const char* entry_name(Entry entry) {
  static const char* const names[] = {"CreateGroup", "Ready to found", "Welcome"};
  return names[static_cast<int>(entry)];
}

// `member` enters a group; `founder` founds the one it joins from a Welcome.
void enter_group(Peer& member, Peer& founder, Entry entry) {
  switch (entry) {
    case Entry::CreateGroup:
      handle(member, VoiceEvent::CreateGroup{CHANNEL});
      return;
    case Entry::ReadyToFound:
      handle(member, ready(member, true));
      return;
    case Entry::Welcome: {
      handle(founder, VoiceEvent::CreateGroup{CHANNEL});
      const auto published = handle(member, ready(member, false));
      const Bytes key_package =
          std::get<GatewayMessage::VoiceKeyPackage>(published.at(0).value).key_package;
      const auto committed =
          handle(founder, VoiceEvent::AddMember{CHANNEL, member.session.user, key_package});
      handle(member, VoiceEvent::Welcome{CHANNEL, commit_of(committed).welcome->welcome});
      return;
    }
  }
}

// Without a group no keyframe can go out, so frames given meanwhile are dropped, spend their
// ids and ask for nothing. Entering a group asks a run with no keyframe queued for one at
// once, and its next keyframe goes out; a run that has one queued goes on unasked.
TEST_F(VideoPathTest, ARunAsksForItsKeyframeOnceItsMemberIsInAGroup) {
  for (const Entry entry : {Entry::CreateGroup, Entry::ReadyToFound, Entry::Welcome}) {
    for (const bool keyframe_queued : {false, true}) {
      SCOPED_TRACE(std::string(entry_name(entry)) + (keyframe_queued ? ", keyframe queued" : ""));
      auto founder = make_peer(0);
      founder->session.mls.reset();
      auto peer = make_peer(1);
      VoiceSession& s = peer->session;
      auto& encoder = s.h264_encoders[media::VideoSource::Camera];
      // Entering the group reads the clock, so the frames before it are given in the past.
      const auto before = Clock::now() - 10s;
      s.send_camera = true;
      sync_video_senders(s, before);
      (void)peer->take_events();
      encoder.force_keyframe = false;
      std::uint32_t id = 0;
      if (keyframe_queued) {
        send_video_frame(s, media::VideoSource::Camera, frame_of(10, true), before);
        EXPECT_EQ(frame_ids(take_packets(*peer)), std::vector<std::uint32_t>{id++});
      }

      // Removed, or waiting for a Welcome: a keyframe, then delta frames for 2 s.
      s.mls.reset();
      for (int i = 0; i < 50; ++i) {
        send_video_frame(s, media::VideoSource::Camera, frame_of(10, i == 0), before + i * 40ms);
      }
      id += 50;
      EXPECT_TRUE(take_packets(*peer).empty());
      EXPECT_TRUE(peer->take_events().empty()) << "asked while there was no group";
      EXPECT_FALSE(encoder.force_keyframe);
      EXPECT_EQ(s.video_senders.at(media::VideoSource::Camera).frame_id, id);

      enter_group(*peer, *founder, entry);
      ASSERT_TRUE(s.mls && s.mls->group);
      const auto entered = Clock::now();
      EXPECT_EQ(keyframe_requests(peer->take_events()).size(), keyframe_queued ? 0u : 1u);
      EXPECT_EQ(std::exchange(encoder.force_keyframe, false), !keyframe_queued);

      // Right after the ask a delta frame of a run still waiting does not ask again.
      send_video_frame(s, media::VideoSource::Camera, frame_of(10), entered);
      EXPECT_EQ(frame_ids(take_packets(*peer)),
                keyframe_queued ? std::vector<std::uint32_t>{id} : std::vector<std::uint32_t>{});
      EXPECT_TRUE(peer->take_events().empty());
      send_video_frame(s, media::VideoSource::Camera, frame_of(10, true), entered + 40ms);
      send_video_frame(s, media::VideoSource::Camera, frame_of(10), entered + 80ms);
      EXPECT_EQ(frame_ids(take_packets(*peer)), (std::vector<std::uint32_t>{id + 1, id + 2}));
    }
  }
}

// A flush loses frames of every run, a keyframe already queued among them, so every sending
// source is asked once and its run goes out again only from a keyframe queued after it.
TEST_F(VideoPathTest, AFlushStartsEveryRunOver) {
  auto peer = make_peer(1);  // byte limit 625000
  VoiceSession& s = peer->session;
  const auto t0 = Clock::now();
  s.send_screen = s.send_camera = true;
  sync_video_senders(s, t0);
  (void)peer->take_events();
  send_video_frame(s, media::VideoSource::Screen, frame_of(10, true), t0);
  EXPECT_EQ(frame_ids(take_packets(*peer)), std::vector<std::uint32_t>{0});

  send_video_frame(s, media::VideoSource::Camera, frame_of(700'000, true), t0 + 600ms);
  EXPECT_FALSE(s.video_queue.packets.empty());
  send_video_frame(s, media::VideoSource::Camera, frame_of(30'000), t0 + 640ms);
  EXPECT_TRUE(s.video_queue.packets.empty()) << "no flush";
  auto requested = keyframe_requests(peer->take_events());
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<media::VideoSource>{media::VideoSource::Screen,
                                                        media::VideoSource::Camera}));

  for (const auto source : {media::VideoSource::Camera, media::VideoSource::Screen}) {
    send_video_frame(s, source, frame_of(100), t0 + 680ms);
  }
  EXPECT_TRUE(take_packets(*peer).empty()) << "a delta frame went out on a flushed keyframe";
  EXPECT_TRUE(peer->take_events().empty()) << "asked again within 500 ms of the flush";
  send_video_frame(s, media::VideoSource::Camera, frame_of(100), t0 + 1140ms);
  EXPECT_EQ(keyframe_requests(peer->take_events()),
            std::vector<media::VideoSource>{media::VideoSource::Camera});

  for (const auto source : {media::VideoSource::Camera, media::VideoSource::Screen}) {
    send_video_frame(s, source, frame_of(100, true), t0 + 1180ms);
    send_video_frame(s, source, frame_of(100), t0 + 1220ms);
  }
  // Camera ids 0-3 and screen ids 0-1 were spent before.
  EXPECT_EQ(frame_ids(take_packets(*peer)), (std::vector<std::uint32_t>{4, 5, 2, 3}));
}

TEST_F(VideoPathTest, AtMost65535Fragments) {
  auto peer = make_peer(1, VideoMode::Encoded, 2'000'000'000u);
  VoiceSession& s = peer->session;
  s.send_camera = true;
  sync_video_senders(s);
  send_video_frame(s, media::VideoSource::Camera, frame_of(0, true));
  const std::size_t overhead = s.video_queue.packets.front().size() - 19;
  (void)take_packets(*peer);

  const std::size_t limit = 65535 * std::size_t{1181};
  send_video_frame(s, media::VideoSource::Camera, frame_of(limit + 1 - overhead));
  EXPECT_TRUE(s.video_queue.packets.empty());  // VideoTooLarge

  send_video_frame(s, media::VideoSource::Camera, frame_of(limit - overhead));
  ASSERT_EQ(s.video_queue.packets.size(), 65535u);
  EXPECT_EQ(load_be16(&s.video_queue.packets.back()[15]), 65534);
  EXPECT_EQ(load_be16(&s.video_queue.packets.back()[17]), 65535);
  EXPECT_EQ(s.video_queue.queued_bytes, limit + 19 * 65535);
}

TEST_F(VideoPathTest, OverflowFlushesAndAsksEverySourceForAKeyframe) {
  auto peer = make_peer(1);  // byte limit 625000
  VoiceSession& s = peer->session;
  s.send_screen = s.send_camera = true;
  sync_video_senders(s);
  s.h264_encoders[media::VideoSource::Camera].force_keyframe = false;
  (void)peer->take_events();

  // A frame larger than the limit still goes into an empty queue.
  send_video_frame(s, media::VideoSource::Screen, frame_of(700'000, true));
  EXPECT_GT(s.video_queue.queued_bytes, 625'000u);
  (void)take_packets(*peer);

  send_video_frame(s, media::VideoSource::Screen, frame_of(590'000));
  const std::size_t queued = s.video_queue.queued_bytes;
  EXPECT_LE(queued, 600'000u);
  EXPECT_GT(queued + 30'000, 625'000u);
  EXPECT_TRUE(peer->take_events().empty());
  send_video_frame(s, media::VideoSource::Camera, frame_of(30'000, true));
  EXPECT_TRUE(s.video_queue.packets.empty());
  EXPECT_EQ(s.video_queue.queued_bytes, 0u);
  auto requested = keyframe_requests(peer->take_events());
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<media::VideoSource>{media::VideoSource::Screen,
                                                        media::VideoSource::Camera}));
  EXPECT_TRUE(s.h264_encoders.at(media::VideoSource::Camera).force_keyframe);
}

}  // namespace
}  // namespace zandrel::engine
