/*
 * Checks how the engine handles single datagrams, the spread of fair_start and the media_idle
 * check, each against a SessionFixture whose drain() returns the events the session emitted.
 * Malformed input, the control packets and audio that arrives without a group must leave no events
 * and no audio streams. A keyframe request reaches the caller even outside a channel.
 */
#include "engine/engine_main.h"

#include <gtest/gtest.h>

#include "engine/session_fixture.h"
#include "media/media_packet.h"

namespace zandrel::engine {
namespace {

using testing::SessionFixture;

TEST(HandleDatagram, DropsWhatTheEngineDoesNotHandle) {
  SessionFixture f;
  using namespace media;
  // Each entry must leave no event and no audio stream; they all go through one session in turn,
  // so nothing may build up from one to the next.
  const std::vector<std::vector<std::uint8_t>> junk = {
      {},
      std::vector<std::uint8_t>(1201, 0x43),
      encode_media_packet(Accept{7}),
      encode_media_packet(Keepalive{1, 2}),
      encode_media_packet(KeepaliveReply{1, 2}),
      encode_media_packet(Bye{}),
      // An audio frame while there is no MLS group: dropped before any decryption.
      encode_media_packet(AudioFrame{.sender = 3, .sequence = 1, .timestamp = 960, .flags = 0,
                                     .payload = {}}),
  };
  for (const auto& datagram : junk) handle_datagram(f.session, datagram);
  EXPECT_TRUE(f.drain().empty());
  EXPECT_TRUE(f.session.audio_streams.empty());
}

TEST(HandleDatagram, KeyframeRequestTakesEffectOutsideAChannel) {
  SessionFixture f;
  handle_datagram(f.session, media::encode_media_packet(media::RequestKeyframe{1, 2}));
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<EngineEvent::KeyframeRequested>(events[0].value).source,
            media::VideoSource::Camera);
}

TEST(FairStart, CoversAllFiveBranchesUniformly) {
  // The two ends of the input range map to the first and the last of the five branches.
  EXPECT_EQ(fair_start(0), 0u);
  EXPECT_EQ(fair_start(0xFFFFFFFFu), 4u);
  int counts[5] = {};
  // Takes every 4099th 32-bit value, about 1,047,809 inputs, so each branch expects near 209,561
  // hits and total/500 allows about 2,095 either way, roughly one percent of a branch.
  for (std::uint64_t r = 0; r < (1ull << 32); r += 4099) ++counts[fair_start(static_cast<std::uint32_t>(r))];
  const int total = counts[0] + counts[1] + counts[2] + counts[3] + counts[4];
  for (int c : counts) EXPECT_NEAR(c, total / 5, total / 500);
}

}  // namespace
}  // namespace zandrel::engine

namespace zandrel::engine {
namespace {

TEST(MediaIdle, OnlyWhileNoTickBodyHasWork) {
  SessionFixture f;
  EXPECT_TRUE(media_idle(f.session));
  f.session.pcm_buffer.assign(100, 0.0f);  // the audio tick flushes these
  EXPECT_FALSE(media_idle(f.session));
  f.session.pcm_buffer.clear();
  // A socket alone also counts as work, even with nothing buffered.
  f.session.socket = std::make_shared<asio::ip::udp::socket>(f.socket_io);
  EXPECT_FALSE(media_idle(f.session));
}

}  // namespace
}  // namespace zandrel::engine
