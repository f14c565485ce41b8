#include "engine/video_receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "e2ee/frame_encryption.h"
#include "engine/video_send.h"
#include "engine/voice_session.h"
#include "media/h264_encoder.h"
#include "media/video_payload.h"
#include "video_path_fixture.h"

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using video_fixture::Bytes;
using video_fixture::frame_of;
using video_fixture::Peer;
using video_fixture::VideoPathTest;
using video_fixture::VideoReceiveTest;
using video_fixture::videos;
using media::VideoSource;

TEST_F(VideoReceiveTest, EncodedModeDeliversFramesUnchanged) {
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto frame = frame_of(3000, i == 0, i);
    deliver(*receiver, send(frame));
    const auto got = videos(*receiver);
    ASSERT_EQ(got.size(), 1u) << int(i);
    EXPECT_EQ(got[0].user, 101u);
    EXPECT_EQ(got[0].source, VideoSource::Camera);
    EXPECT_EQ(got[0].frame.codec, "vp8");
    EXPECT_EQ(got[0].frame.data, frame.data);
    EXPECT_EQ(got[0].frame.keyframe, i == 0);
    EXPECT_EQ(got[0].frame.timestamp, frame.timestamp);
    EXPECT_EQ(got[0].frame.width, 320);
    EXPECT_EQ(got[0].frame.height, 240);
  }
  EXPECT_FALSE(camera_stream().broken);
  EXPECT_EQ(camera_stream().last_completed, 2u);
  EXPECT_TRUE(camera_stream().frames.empty());
}

TEST_F(VideoReceiveTest, RgbaModeDecodesH264AndPassesOtherCodecsThrough) {
  receiver = make_peer(0, VideoMode::Rgba);
  constexpr std::uint32_t w = 96, h = 64;
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : 90 + (i / 4) % 96);
  auto encoded = media::encode_video_frame(sender->session.h264_encoders, VideoSource::Camera, w,
                                           h, rgba, 1234, 30, 2'500'000);
  ASSERT_TRUE(encoded && *encoded);
  (*encoded)->width = 1;  // the picture's own size wins over the payload header
  deliver(*receiver, send(**encoded));
  auto events = receiver->take_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* image = std::get_if<EngineEvent::Image>(&events[0].value);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->user, 101u);
  EXPECT_EQ(image->source, VideoSource::Camera);
  EXPECT_EQ(image->width, w);
  EXPECT_EQ(image->height, h);
  EXPECT_EQ(image->timestamp, 1234u);
  ASSERT_EQ(image->data.size(), rgba.size());
  double error = 0;
  for (std::size_t i = 0; i < rgba.size(); ++i) error += std::abs(int(rgba[i]) - int(image->data[i]));
  EXPECT_LT(error / double(rgba.size()), 4.0);

  // Only the exact lowercase prefix "avc1" is decoded.
  for (const char* codec : {"AVC1.42e033", "avc", "vp8"}) {
    deliver(*receiver, send(frame_of(100, true, 1, codec)));
    const auto got = videos(*receiver);
    ASSERT_EQ(got.size(), 1u) << codec;
    EXPECT_EQ(got[0].frame.codec, codec);
  }
}

TEST_F(VideoReceiveTest, StreamNeedsAKeyframeAfterAGap) {
  const auto t0 = std::chrono::steady_clock::now();
  // A new stream whose first frame to arrive is not a keyframe stays broken and asks for
  // one.
  (void)send(frame_of(100, true, 0));  // the run's keyframe, lost on the way
  deliver(*receiver, send(frame_of(100, false, 1)), t0);
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_TRUE(camera_stream().broken);
  const auto requests = prepare_video_tick(receiver->session, t0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (Bytes{0x48, 0, 0, 0x03, 0xE9, 2}));

  deliver(*receiver, send(frame_of(100, true, 2)), t0);  // keyframe: healthy again
  deliver(*receiver, send(frame_of(100, false, 3)), t0);
  EXPECT_EQ(videos(*receiver).size(), 2u);

  // Frame 4 loses a fragment; frame 5 completes: 4 is discarded, 5 is not next in line.
  auto frame4 = send(frame_of(2000, false, 4));
  ASSERT_EQ(frame4.size(), 2u);
  deliver(*receiver, {frame4[0]}, t0);
  deliver(*receiver, send(frame_of(100, false, 5)), t0);
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_TRUE(camera_stream().broken);
  EXPECT_TRUE(camera_stream().frames.empty());
  EXPECT_EQ(camera_stream().last_completed, 3u);

  deliver(*receiver, send(frame_of(100, true, 6)), t0);
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_FALSE(camera_stream().broken);

  // A late fragment of an older frame counts as a sign of life; it is kept only until
  // the next frame is delivered.
  deliver(*receiver, {frame4[1]}, t0 + 3s);
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_EQ(camera_stream().last_seen, t0 + 3s);
  deliver(*receiver, send(frame_of(100, false, 7)), t0 + 3s);
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_TRUE(camera_stream().frames.empty());
}

TEST_F(VideoReceiveTest, UndecryptableOrMislabelledFramesBreakTheStream) {
  auto packets = send(frame_of(100, true, 0));
  packets[0].back() ^= 1;  // tag no longer verifies
  deliver(*receiver, packets);
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_TRUE(camera_stream().broken);
  EXPECT_FALSE(camera_stream().last_completed);

  // Encrypted as a screen frame (context 1) but carried on the camera stream.
  const Bytes metadata = {0x47, 0, 0, 0x03, 0xE9, 2, 0, 0, 0, 9, 0, 0, 0, 0, 1};
  auto payload = media::build_video_payload(1, 1, "vp8", Bytes{1, 2, 3});
  auto sealed = e2ee::encrypt_frame(*sender->session.mls, 1, *payload, metadata);
  ASSERT_TRUE(sealed);
  Bytes packet = metadata;
  packet.insert(packet.end(), {0, 0, 0, 1});
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  deliver(*receiver, {packet});
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_TRUE(camera_stream().broken);
  EXPECT_FALSE(camera_stream().last_completed);

  // The same frame with the matching context opens.
  sealed = e2ee::encrypt_frame(*sender->session.mls, 2, *payload, metadata);
  packet.resize(19);
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  deliver(*receiver, {packet});
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_EQ(camera_stream().last_completed, 9u);
}

TEST_F(VideoReceiveTest, MalformedFragmentsCreateNoState) {
  Bytes base = {0x47, 0, 0, 0x03, 0xE9, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0xAA};
  struct Case {
    std::size_t offset;
    std::uint8_t value;
  };
  for (const Case c : {Case{5, 0}, Case{5, 3}, Case{18, 0}, Case{16, 1}}) {
    Bytes packet = base;
    packet[c.offset] = c.value;
    deliver(*receiver, {packet});
    EXPECT_TRUE(receiver->session.video_streams.empty()) << c.offset << "=" << int(c.value);
  }
  // Fragments whose count disagrees with their frame's are dropped; the frame stays open.
  Bytes first = base, other = base;
  first[18] = 2;
  other[18] = 3;
  other[16] = 1;
  deliver(*receiver, {first, other});
  EXPECT_EQ(camera_stream().frames.size(), 1u);
  EXPECT_EQ(camera_stream().frames.at(1).remaining, 1u);
  EXPECT_TRUE(receiver->take_events().empty());
}

// Random fragments with colliding ids and counts, from a few senders and from random ones:
// nothing is delivered, nothing crashes, and every bound holds after every fragment. The
// input is large enough to reach the bound on unproven streams.
TEST_F(VideoReceiveTest, RandomFragmentsStayBounded) {
  std::mt19937 rng(11);
  const auto t0 = std::chrono::steady_clock::now();
  const VideoStreams& streams = receiver->session.video_streams;
  std::size_t peak = 0;
  for (int i = 0; i < 80000; ++i) {
    media::VideoFragment f;
    f.sender = i < 60000 ? rng() % 3 : static_cast<std::uint32_t>(rng());
    f.stream = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() % 4 : 1 + rng() % 2);
    f.frame_id = rng() % 8 + (rng() % 2 ? 0 : 4294967292u);
    f.timestamp = rng();
    f.flags = static_cast<std::uint8_t>(rng() % 2);
    // Mostly the count of the frame's first fragment, sometimes another or a tiny one.
    const auto usual = static_cast<std::uint16_t>(65535 - f.frame_id % 3);
    f.fragment_count = rng() % 20 == 0   ? static_cast<std::uint16_t>(rng() % 4)
                       : rng() % 10 == 0 ? static_cast<std::uint16_t>(65535 - rng() % 3)
                                         : usual;
    f.fragment_index = static_cast<std::uint16_t>(rng() % 3 == 0 ? rng() % 5 : rng());
    Bytes payload(rng() % 4 == 0 ? rng() % 1182 : 1181);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    f.payload = payload;
    receive_video_fragment(receiver->session, f, t0 + i * 1us);
    ASSERT_LE(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS);
    ASSERT_LE(streams.unproven_frame_bytes(), MAX_UNPROVEN_FRAME_MEMORY);
    ASSERT_EQ(streams.frame_bytes(), streams.unproven_frame_bytes());  // nothing opened
    peak = std::max(peak, streams.unproven_frame_bytes());
  }
  EXPECT_GT(peak, MAX_UNPROVEN_FRAME_MEMORY - 2 * (1181 + media::FRAGMENT_COST));
  std::size_t held = 0;
  for (const auto& [key, stream] : streams) {
    ASSERT_LE(stream.frames.size(), media::MAX_PARTIAL_FRAMES);
    ASSERT_LE(media::stored_bytes(stream.frames), MAX_UNPROVEN_STREAM_FRAME_BYTES);
    held += media::stored_bytes(stream.frames);
    for (const auto& [id, frame] : stream.frames) {
      ASSERT_LE(frame.fragments.size(), frame.fragment_count);
      ASSERT_EQ(frame.fragments.size() + frame.remaining, frame.fragment_count);
    }
  }
  EXPECT_EQ(held, streams.frame_bytes());
  EXPECT_TRUE(receiver->take_events().empty());
  EXPECT_EQ(streams.size(), MAX_UNPROVEN_VIDEO_STREAMS);
}

// The largest frame the wire carries (65535 fragments of 1181 bytes) arrives whole on an
// established stream, in any order, and so does a 16 MiB first frame of a new stream.
TEST_F(VideoReceiveTest, FramesOfEveryLegalSizeArrive) {
  const auto first = frame_of(16 << 20, true, 0);
  const auto packets = send(first);
  std::size_t protected_bytes = 0;
  for (const Bytes& p : packets) protected_bytes += p.size() - 19;
  deliver(*receiver, packets);
  auto got = videos(*receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].frame.data, first.data);

  const std::size_t overhead = protected_bytes - first.data.size();
  const auto largest = frame_of(65535 * std::size_t{1181} - overhead, false, 1);
  auto fragments = send(largest);
  ASSERT_EQ(fragments.size(), 65535u);
  ASSERT_EQ(fragments.back().size(), 1200u);
  std::reverse(fragments.begin(), fragments.end());
  deliver(*receiver, fragments);
  got = videos(*receiver);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].frame.data == largest.data);
  EXPECT_FALSE(camera_stream().broken);
  EXPECT_EQ(receiver->session.video_streams.frame_bytes(), 0u);
}

// A sender that sets its camera up again counts frames from 0: its first keyframe starts
// the stream over. Old keyframes replayed do not open again and break nothing.
TEST_F(VideoReceiveTest, SourceSetUpAgainStartsOverFromFrameZero) {
  std::vector<Bytes> old_keyframe;
  for (std::uint8_t i = 0; i < 40; ++i) {
    auto packets = send(frame_of(2000, i == 0, i));
    if (i == 0) old_keyframe = packets;
    deliver(*receiver, packets);
  }
  ASSERT_EQ(videos(*receiver).size(), 40u);
  sender->session.send_camera = false;
  sync_video_senders(sender->session);
  sender->session.send_camera = true;
  sync_video_senders(sender->session);
  deliver(*receiver, send(frame_of(2000, false, 50)));  // frame 0 again, but no keyframe
  for (std::uint8_t i = 51; i < 80; ++i) deliver(*receiver, send(frame_of(2000, i == 51, i)));
  auto got = videos(*receiver);
  ASSERT_EQ(got.size(), 29u);
  EXPECT_EQ(got[0].frame.timestamp, 90051u);
  EXPECT_EQ(camera_stream().last_completed, 29u);

  deliver(*receiver, old_keyframe);  // the first run's keyframe again
  EXPECT_TRUE(videos(*receiver).empty());
  EXPECT_FALSE(camera_stream().broken);
  EXPECT_EQ(camera_stream().last_completed, 29u);
  deliver(*receiver, send(frame_of(2000, false, 80)));
  EXPECT_EQ(videos(*receiver).size(), 1u);
}

TEST_F(VideoReceiveTest, TooManyUnfinishedFramesBreakTheStream) {
  deliver(*receiver, send(frame_of(100, true, 0)));
  EXPECT_FALSE(camera_stream().broken);
  for (std::uint8_t i = 1; i <= 17; ++i) {
    auto packets = send(frame_of(2000, false, i));
    deliver(*receiver, {packets[0]});
  }
  EXPECT_TRUE(camera_stream().broken);
  EXPECT_EQ(camera_stream().frames.size(), 16u);
}

TEST_F(VideoReceiveTest, VideoModeOffIgnoresFragmentsButHandlesKeyframeRequests) {
  receiver = make_peer(0, VideoMode::Off);
  deliver(*receiver, send(frame_of(100, true, 0)));
  EXPECT_TRUE(receiver->session.video_streams.empty());
  receive_keyframe_request(receiver->session, {.participant = 5, .stream = 1});
  auto events = receiver->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<EngineEvent::KeyframeRequested>(events[0].value).source, VideoSource::Screen);
}

TEST_F(VideoReceiveTest, KeyframeRequestsForceTheEncoder) {
  VoiceSession& s = sender->session;
  receive_keyframe_request(s, {.participant = 1, .stream = 3});
  EXPECT_TRUE(sender->take_events().empty());

  receive_keyframe_request(s, {.participant = 1, .stream = 2});  // no encoder yet
  EXPECT_TRUE(s.h264_encoders.empty());
  auto events = sender->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<EngineEvent::KeyframeRequested>(events[0].value).source, VideoSource::Camera);

  s.h264_encoders[VideoSource::Camera].force_keyframe = false;
  s.h264_encoders[VideoSource::Screen].force_keyframe = false;
  receive_keyframe_request(s, {.participant = 1, .stream = 2});
  EXPECT_TRUE(s.h264_encoders.at(VideoSource::Camera).force_keyframe);
  EXPECT_FALSE(s.h264_encoders.at(VideoSource::Screen).force_keyframe);
}

TEST_F(VideoReceiveTest, TickPacesRequestsKeyframesAndExpiresStreams) {
  const auto t0 = std::chrono::steady_clock::now();
  // Two broken streams, the camera stream of participant 1001 and a screen stream, each of
  // whose keyframe was lost on the way.
  (void)send(frame_of(100, true, 0));
  deliver(*receiver, send(frame_of(100, false, 1)), t0);
  sender->session.send_screen = true;
  sync_video_senders(sender->session);
  send_video_frame(sender->session, VideoSource::Screen, frame_of(100, true, 0));
  (void)take_packets(*sender);
  send_video_frame(sender->session, VideoSource::Screen, frame_of(100, false, 1));
  deliver(*receiver, take_packets(*sender), t0 + 1s);
  ASSERT_EQ(receiver->session.video_streams.size(), 2u);

  // Queued video goes out first, then the requests.
  send_video_frame(receiver->session, VideoSource::Camera, frame_of(10, true, 0));  // not sending
  receiver->session.send_camera = true;
  sync_video_senders(receiver->session);
  send_video_frame(receiver->session, VideoSource::Camera, frame_of(10, true, 0));
  auto out = prepare_video_tick(receiver->session, t0 + 2s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][0], 0x47);
  EXPECT_EQ(out[1], (Bytes{0x48, 0, 0, 0x03, 0xE9, 1}));
  EXPECT_EQ(out[2], (Bytes{0x48, 0, 0, 0x03, 0xE9, 2}));

  EXPECT_TRUE(prepare_video_tick(receiver->session, t0 + 2s + 499ms).empty());
  EXPECT_EQ(prepare_video_tick(receiver->session, t0 + 2s + 500ms).size(), 2u);

  // Without a socket nothing happens at all, not even expiry.
  auto socket = std::exchange(receiver->session.socket, nullptr);
  EXPECT_TRUE(prepare_video_tick(receiver->session, t0 + 60s).empty());
  EXPECT_EQ(receiver->session.video_streams.size(), 2u);
  receiver->session.socket = socket;

  // The camera stream was last seen at t0, the screen stream at t0 + 1 s.
  EXPECT_EQ(prepare_video_tick(receiver->session, t0 + 10s).size(), 1u);
  ASSERT_EQ(receiver->session.video_streams.size(), 1u);
  EXPECT_EQ(receiver->session.video_streams.begin()->second.stream, 1);
  (void)prepare_video_tick(receiver->session, t0 + 11s);
  EXPECT_TRUE(receiver->session.video_streams.empty());
}

// Forged fragments of frames that never complete, from anyone on the relay.
class VideoFloodTest : public VideoReceiveTest {
 protected:
  void forge(std::uint32_t from, std::uint32_t frame_id, std::uint16_t index,
             std::uint16_t count, std::chrono::steady_clock::time_point now,
             std::uint8_t flags = 0) {
    media::VideoFragment f;
    f.sender = from;
    f.stream = 2;
    f.frame_id = frame_id;
    f.timestamp = 0;
    f.flags = flags;
    f.fragment_index = index;
    f.fragment_count = count;
    f.payload = junk_;
    receive_video_fragment(receiver->session, f, now);
  }

  // Fragments [first, end) of frame 50 of the stream (from, stream), each holding junk_.
  void fill(std::uint32_t from, std::uint8_t stream, std::uint16_t first, std::uint16_t end,
            std::chrono::steady_clock::time_point at) {
    for (std::uint16_t i = first; i < end; ++i) {
      media::VideoFragment f;
      f.sender = from;
      f.stream = stream;
      f.frame_id = 50;
      f.fragment_index = i;
      f.fragment_count = 65535;
      f.payload = junk_;
      receive_video_fragment(receiver->session, f, at);
    }
  }

  // Proves the sender's screen and camera streams with a keyframe each; returns the
  // screen stream.
  const VideoStream& prove_screen_and_camera(std::chrono::steady_clock::time_point at) {
    sender->session.send_screen = true;
    sync_video_senders(sender->session);
    deliver(*receiver, send(frame_of(100, true, 0)), at);
    send_video_frame(sender->session, VideoSource::Screen, frame_of(100, true, 0));
    deliver(*receiver, take_packets(*sender), at);
    EXPECT_EQ(videos(*receiver).size(), 2u);
    return receiver->session.video_streams.at({1001u, std::uint8_t{1}});
  }

  void expect_bounds() {
    const VideoStreams& streams = receiver->session.video_streams;
    ASSERT_LE(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS);
    ASSERT_LE(streams.unproven_frame_bytes(), MAX_UNPROVEN_FRAME_MEMORY);
    ASSERT_LE(streams.frame_bytes(), MAX_FRAME_MEMORY);
  }

  std::size_t keyframe_requests(std::chrono::steady_clock::time_point now) {
    std::size_t n = 0;
    for (const auto& datagram : prepare_video_tick(receiver->session, now)) n += datagram[0] == 0x48;
    return n;
  }

  Bytes junk_ = Bytes(1000, 0x5A);
};

// Random senders announcing 65535 fragments each, with an established camera stream
// delivering its frames throughout; keyframe requests stay one per stream per 500 ms, and
// stop once the forged streams expire.
TEST_F(VideoFloodTest, RandomSendersCannotGrowStateOrSilenceARealStream) {
  const auto t0 = std::chrono::steady_clock::now();
  deliver(*receiver, send(frame_of(5000, true, 0)), t0);
  ASSERT_EQ(videos(*receiver).size(), 1u);

  std::mt19937 rng(3);
  std::size_t requests = 0;
  for (int round = 0; round < 40; ++round) {
    const auto now = t0 + round * 100ms;
    for (int i = 0; i < 2000; ++i) forge(rng() | 0x10000u, rng(), rng() % 65535, 65535, now);
    expect_bounds();
    deliver(*receiver, send(frame_of(5000, false, static_cast<std::uint8_t>(round + 1))), now);
    ASSERT_EQ(videos(*receiver).size(), 1u) << "round " << round;
    requests += keyframe_requests(now);
  }
  EXPECT_FALSE(camera_stream().broken);
  EXPECT_EQ(receiver->session.video_streams.size(), MAX_UNPROVEN_VIDEO_STREAMS + 1);
  // 4 s of flood: each unproven stream asks at most once per 500 ms.
  EXPECT_LE(requests, MAX_UNPROVEN_VIDEO_STREAMS * 8);
  EXPECT_GE(requests, MAX_UNPROVEN_VIDEO_STREAMS);

  // The flood stops; the real stream goes on, the forged ones expire and stop asking.
  const auto quiet = t0 + 4s + 10s;
  deliver(*receiver, send(frame_of(5000, false, 41)), quiet);
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_EQ(keyframe_requests(quiet), 0u);
  EXPECT_EQ(receiver->session.video_streams.size(), 1u);
  EXPECT_EQ(receiver->session.video_streams.unproven(), 0u);
  EXPECT_EQ(receiver->session.video_streams.frame_bytes(), 0u);

  // With room again, a new stream is followed as before.
  forge(77, 1, 0, 2, quiet);
  EXPECT_EQ(receiver->session.video_streams.size(), 2u);
}

// Distinct fragments of never-completed frames on fixed senders: what each stream and all
// streams hold stays bounded, and a real stream's large frames still come through whole.
TEST_F(VideoFloodTest, UnfinishedFramesStayWithinTheMemoryBounds) {
  const auto t0 = std::chrono::steady_clock::now();
  deliver(*receiver, send(frame_of(300'000, true, 0)), t0);
  ASSERT_EQ(videos(*receiver).size(), 1u);

  std::uint16_t next_index = 0;
  for (int round = 0; round < 12; ++round) {
    for (std::uint32_t from = 50; from < 250; ++from) {
      for (std::uint32_t i = 0; i < 16; ++i) forge(from, i, next_index++ % 60000, 65535, t0);
    }
    expect_bounds();
    // Half of a real frame, then a flood, then the rest.
    auto packets = send(frame_of(300'000, false, static_cast<std::uint8_t>(round + 1)));
    const std::vector<Bytes> first(packets.begin(), packets.begin() + packets.size() / 2);
    const std::vector<Bytes> rest(packets.begin() + packets.size() / 2, packets.end());
    deliver(*receiver, first, t0);
    for (std::uint32_t from = 50; from < 250; ++from) forge(from, 0, next_index++ % 60000, 65535, t0);
    deliver(*receiver, rest, t0);
    ASSERT_EQ(videos(*receiver).size(), 1u) << "round " << round;
    expect_bounds();
  }
  EXPECT_GT(receiver->session.video_streams.unproven_frame_bytes(), MAX_UNPROVEN_FRAME_MEMORY / 2);
  for (const auto& [key, stream] : receiver->session.video_streams) {
    EXPECT_LE(media::stored_bytes(stream.frames), MAX_UNPROVEN_STREAM_FRAME_BYTES);
  }
  EXPECT_FALSE(camera_stream().broken);
}

// Fragments forged once under the camera's own sender id, whatever frame ids and counts
// they name, cost the stream at most a keyframe: it delivers every frame again within 2 s.
TEST_F(VideoFloodTest, StreamRecoversFromAOneTimeForgeryUnderItsId) {
  struct Case {
    const char* name;
    std::uint32_t first_id;  // added to the last real frame id when `relative`
    bool relative;
    std::uint16_t count;
    std::uint8_t flags;
    std::uint32_t stream_start = 0;  // the id of the sender's first frame
  };
  for (const Case c : {Case{"far ahead", 0x7FFFFFF0u, false, 2, 0},
                       Case{"just ahead, same count", 1, true, 2, 0},
                       Case{"just ahead, other count", 1, true, 3, 0},
                       Case{"keyframes just ahead", 1, true, 2, 1},
                       // Ids just past 2^32 while the stream is 9 frames short of it.
                       Case{"across the wrap", 0, false, 2, 0, 0u - 38},
                       Case{"keyframes far behind", 0u - 200, true, 2, 1}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    sender->session.video_senders.at(VideoSource::Camera).frame_id = c.stream_start;
    auto now = std::chrono::steady_clock::now();
    bool keyframe_asked = true;
    std::size_t delivered = 0;
    const auto step = [&](std::uint8_t n) {
      now += 40ms;
      deliver(*receiver, send(frame_of(2000, std::exchange(keyframe_asked, false), n)), now);
      delivered = videos(*receiver).size();
      for (const Bytes& datagram : prepare_video_tick(receiver->session, now)) {
        keyframe_asked |= datagram == Bytes{0x48, 0, 0, 0x03, 0xE9, 2};
      }
    };
    for (std::uint8_t n = 0; n < 30; ++n) step(n);
    ASSERT_EQ(delivered, 1u);

    const std::uint32_t base = c.relative ? *camera_stream().last_completed + c.first_id : c.first_id;
    for (std::uint32_t i = 0; i < 16; ++i) forge(1001, base + i, 0, c.count, now, c.flags);
    const auto forged_at = now;
    std::size_t missed_late = 0;
    for (std::uint8_t n = 30; n < 120; ++n) {
      step(n);
      if (now - forged_at > 2s) missed_late += delivered == 0;
    }
    EXPECT_EQ(missed_late, 0u);
    EXPECT_EQ(camera_stream().last_completed, c.stream_start + 119);
  }
}

// A single unproven stream piling fragments into one huge frame gives it up at its own
// bound, and the frame's later fragments are not stored again.
TEST_F(VideoFloodTest, OneStreamStaysWithinItsBound) {
  const auto t0 = std::chrono::steady_clock::now();
  junk_.assign(1181, 0x5A);
  const std::uint16_t fit = MAX_UNPROVEN_STREAM_FRAME_BYTES / (1181 + media::FRAGMENT_COST);
  for (std::uint16_t i = 0; i < fit; ++i) forge(9, 1, i, 65535, t0);
  const VideoStreams& streams = receiver->session.video_streams;
  const VideoStream& stream = streams.at({9u, std::uint8_t{2}});
  EXPECT_EQ(stream.frames.size(), 1u);
  for (std::uint16_t i = fit; i < fit + 100; ++i) forge(9, 1, i, 65535, t0);
  EXPECT_TRUE(stream.frames.empty());
  EXPECT_EQ(stream.abandoned, 1u);
  EXPECT_EQ(streams.frame_bytes(), 0u);
  forge(9, 2, 0, 65535, t0);  // another frame is taken as before
  EXPECT_EQ(stream.frames.size(), 1u);
}

// Fragments forged under a proven stream's id fill at most that stream's bound; the frame
// given up breaks the stream, which a keyframe mends.
TEST_F(VideoFloodTest, ProvenStreamStaysWithinItsBound) {
  const auto t0 = std::chrono::steady_clock::now();
  deliver(*receiver, send(frame_of(100, true, 0)), t0);
  ASSERT_EQ(videos(*receiver).size(), 1u);
  junk_.assign(1181, 0x5A);
  for (std::uint32_t frame : {100u, 101u}) {
    for (std::uint16_t i = 0; i < 60000; ++i) forge(1001, frame, i, 65535, t0);
  }
  EXPECT_LE(media::stored_bytes(camera_stream().frames), MAX_STREAM_FRAME_BYTES);
  EXPECT_EQ(camera_stream().frames.count(100), 0u);  // the stalest went
  EXPECT_EQ(camera_stream().frames.count(101), 1u);
  EXPECT_TRUE(camera_stream().broken);
  deliver(*receiver, send(frame_of(100, true, 1)), t0);
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_FALSE(camera_stream().broken);
}

// When all streams together hold too much, unproven streams give way first, the least
// recently seen first; an unproven stream never takes room from a proven one; and a
// proven stream that loses a frame is broken.
TEST_F(VideoFloodTest, UnprovenStreamsGiveWayFirst) {
  const auto t0 = std::chrono::steady_clock::now();
  const VideoStream& screen = prove_screen_and_camera(t0);
  const VideoStreams& streams = receiver->session.video_streams;
  junk_.assign(1181, 0x5A);
  // Two unproven streams, 7 and 8, hold 9 MB each; the proven screen and camera streams
  // each take about 60 MB.
  fill(7, 2, 0, 7000, t0);
  fill(8, 2, 0, 7000, t0 + 1ms);
  fill(1001, 1, 0, 47000, t0 + 2ms);
  EXPECT_FALSE(screen.broken);
  fill(1001, 2, 0, 47000, t0 + 3ms);
  // The camera stream's growth pushed the total past its bound: stream 7, seen least
  // recently, gave way; the proven screen stream kept its frame.
  EXPECT_TRUE(streams.at({7u, std::uint8_t{2}}).frames.empty());
  EXPECT_EQ(streams.at({7u, std::uint8_t{2}}).abandoned, 50u);
  EXPECT_FALSE(screen.broken);
  EXPECT_EQ(screen.frames.size(), 1u);
  EXPECT_FALSE(streams.at({8u, std::uint8_t{2}}).frames.empty());
  EXPECT_LE(streams.frame_bytes(), MAX_FRAME_MEMORY);

  // An unproven stream cannot push a proven one out: stream 8 goes, then it gives up its
  // own frame.
  fill(9, 2, 0, 15000, t0 + 4ms);
  EXPECT_TRUE(streams.at({8u, std::uint8_t{2}}).frames.empty());
  EXPECT_TRUE(streams.at({9u, std::uint8_t{2}}).frames.empty());
  EXPECT_FALSE(screen.broken);
  EXPECT_FALSE(camera_stream().broken);
  EXPECT_EQ(camera_stream().frames.size(), 1u);
  EXPECT_LE(streams.frame_bytes(), MAX_FRAME_MEMORY);

  // A proven stream that needs room takes it from the stalest frame of another proven
  // stream once the unproven ones hold nothing, and that stream is broken.
  fill(1001, 2, 47000, 64000, t0 + 5ms);
  EXPECT_TRUE(screen.broken);
  EXPECT_TRUE(screen.frames.empty());
  EXPECT_FALSE(camera_stream().broken);
  EXPECT_EQ(camera_stream().frames.at(50).fragments.size(), 64000u);
  EXPECT_LE(streams.frame_bytes(), MAX_FRAME_MEMORY);
}

TEST_F(VideoFloodTest, FullTableOfUnprovenStreamsMakesRoomForANewOne) {
  const auto t0 = std::chrono::steady_clock::now();
  // A participant holds a full table of made-up streams and refreshes them every 5 s, so
  // none ever expires; the least recently seen one gives way to a new stream.
  const VideoStreams& streams = receiver->session.video_streams;
  for (int refresh = 0; refresh < 3; ++refresh) {
    for (std::uint32_t s = 0; s < MAX_UNPROVEN_VIDEO_STREAMS; ++s) {
      forge(5000 + s, 1, 0, 2, t0 + refresh * 5s + s * 10ms);
    }
    (void)prepare_video_tick(receiver->session, t0 + refresh * 5s + 4s);
  }
  EXPECT_EQ(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS);
  const auto now = t0 + 14s;
  deliver(*receiver, send(frame_of(100, true, 0)), now);
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_FALSE(streams.contains({5000u, std::uint8_t{2}}));  // seen least recently
  EXPECT_TRUE(streams.contains({5001u, std::uint8_t{2}}));
  EXPECT_EQ(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS - 1);

  // A stream whose first frame to arrive is not a keyframe counts as unproven; while it
  // keeps arriving, new made-up streams push out older ones instead, and it leaves the
  // count when its keyframe opens.
  sender->session.send_screen = true;
  sync_video_senders(sender->session);
  send_video_frame(sender->session, VideoSource::Screen, frame_of(100, true, 0));
  (void)take_packets(*sender);  // lost on the way
  send_video_frame(sender->session, VideoSource::Screen, frame_of(100, false, 0));
  deliver(*receiver, take_packets(*sender), now);
  EXPECT_EQ(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS);
  for (std::uint32_t s = 0; s < 200; ++s) forge(9000 + s, 1, 0, 2, now + 1ms);
  ASSERT_TRUE(streams.contains({1001u, std::uint8_t{1}}));
  send_video_frame(sender->session, VideoSource::Screen, frame_of(100, true, 1));
  deliver(*receiver, take_packets(*sender), now + 1ms);
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_EQ(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS - 1);

  // Proven streams do not count: the table fills with unproven ones beside them.
  for (std::uint32_t s = 0; s < 100; ++s) forge(9500 + s, 1, 0, 2, now + 2ms);
  EXPECT_EQ(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS);
  EXPECT_EQ(streams.size(), MAX_UNPROVEN_VIDEO_STREAMS + 2);
  deliver(*receiver, send(frame_of(100, false, 2)), now + 2ms);
  EXPECT_EQ(videos(*receiver).size(), 1u);

  // A forged keyframe that fails to open leaves its stream unproven and broken.
  forge(9000, 2, 0, 1, now + 2ms, 1);
  EXPECT_EQ(streams.unproven(), MAX_UNPROVEN_VIDEO_STREAMS);
  EXPECT_TRUE(streams.at({9000u, std::uint8_t{2}}).broken);
  receiver->session.video_streams.clear();
  EXPECT_EQ(streams.unproven(), 0u);
}

// A stream proven while it holds unfinished frames takes them to the proven account: they
// no longer count against what made-up ids may hold.
TEST_F(VideoFloodTest, StreamProvenMidFrameMovesItsFramesToTheProvenAccount) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto keyframe = send(frame_of(5000, true, 0));
  const auto next = send(frame_of(5000, false, 1));
  const VideoStreams& streams = receiver->session.video_streams;
  deliver(*receiver, {next[0]}, t0);  // frame 1 begins before the keyframe arrives
  EXPECT_GT(streams.unproven_frame_bytes(), 0u);
  EXPECT_EQ(streams.unproven_frame_bytes(), streams.frame_bytes());

  deliver(*receiver, keyframe, t0);
  ASSERT_EQ(videos(*receiver).size(), 1u);
  EXPECT_EQ(streams.unproven(), 0u);
  EXPECT_EQ(streams.unproven_frame_bytes(), 0u);
  EXPECT_EQ(streams.frame_bytes(), media::stored_bytes(camera_stream().frames));
  EXPECT_GT(streams.frame_bytes(), 0u);

  deliver(*receiver, std::vector<Bytes>(next.begin() + 1, next.end()), t0);
  EXPECT_EQ(videos(*receiver).size(), 1u);
  EXPECT_EQ(streams.frame_bytes(), 0u);
}

// Unproven streams give way least recently seen first, whatever their ids, both for room in
// the table and for memory. Stream 5000 is created first but seen again last, so 5001 goes.
TEST_F(VideoFloodTest, LeastRecentlySeenUnprovenStreamGivesWay) {
  struct Case {
    const char* name;
    std::uint32_t streams;    // unproven streams before the new one
    std::uint16_t fragments;  // of 1181 bytes, in each stream and in the new one
  };
  for (const Case c : {Case{"table full", MAX_UNPROVEN_VIDEO_STREAMS, 1},
                       Case{"memory full", 2, 7000}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto t0 = std::chrono::steady_clock::now();
    junk_.assign(1181, 0x5A);
    for (std::uint32_t s = 0; s < c.streams; ++s) fill(5000 + s, 2, 0, c.fragments, t0 + s * 1ms);
    fill(5000, 2, c.fragments, c.fragments + 1, t0 + 1s);
    fill(9000, 2, 0, c.fragments, t0 + 2s);

    const VideoStreams& streams = receiver->session.video_streams;
    EXPECT_TRUE(!streams.contains({5001u, std::uint8_t{2}}) ||
                streams.at({5001u, std::uint8_t{2}}).frames.empty());
    ASSERT_TRUE(streams.contains({5000u, std::uint8_t{2}}));
    EXPECT_EQ(streams.at({5000u, std::uint8_t{2}}).frames.size(), 1u);
    EXPECT_EQ(streams.at({9000u, std::uint8_t{2}}).frames.size(), 1u);
    expect_bounds();
  }
}

// A proven stream that needs room takes it from the frame that has gone longest without a
// fragment, whichever proven stream holds it: here the camera's, though the screen's frame
// began first and the screen stream comes first by id.
TEST_F(VideoFloodTest, ProvenStreamsGiveUpTheStalestFrame) {
  const auto t0 = std::chrono::steady_clock::now();
  const VideoStream& screen = prove_screen_and_camera(t0);
  const VideoStreams& streams = receiver->session.video_streams;
  junk_.assign(1181, 0x5A);

  fill(1001, 1, 0, 1, t0);
  fill(1001, 2, 0, 47000, t0 + 1ms);
  fill(1001, 1, 1, 60000, t0 + 2ms);  // past what all streams together may hold
  EXPECT_TRUE(camera_stream().broken);
  EXPECT_TRUE(camera_stream().frames.empty());
  EXPECT_FALSE(screen.broken);
  ASSERT_EQ(screen.frames.size(), 1u);
  EXPECT_EQ(screen.frames.at(50).fragments.size(), 60000u);
  EXPECT_LE(streams.frame_bytes(), MAX_FRAME_MEMORY);
}

}  // namespace
}  // namespace zandrel::engine
