/*
 * Tests that a new voice session starts with no connection state, no flags set and zeroed audio
 * counters, while keeping the user and the video and mode settings it was given. They also check
 * that resetting a session clears only the channel and its relay assignment, and that the Opus
 * encoder factory either applies a fixed set of codec options or returns an error for a bitrate
 * the codec refuses.
 */
#include "engine/voice_session.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "engine/session_fixture.h"

namespace zandrel::engine {
namespace {

TEST(VoiceSession, NewSessionIsIdleWithTheGivenSettings) {
  // Only the sender half goes to the session, wrapped in an EventSink.
  auto [sender, receiver] = make_event_channel();
  const VoiceSettings settings{.audio_bitrate = 24000,
                               .video_bitrate = 1000,
                               .video_fps = 15,
                               .audio_mode = AudioMode::Opus,
                               .video_mode = VideoMode::Rgba};
  // Dereferencing the factory result assumes 24000 is accepted; the last test shows create can
  // return an error instead.
  auto session = new_voice_session(42, settings, *media::OpusEncoder::create(24000),
                                   EventSink(std::move(sender)));
  EXPECT_EQ(session.user, 42u);
  // One OR over every optional member: any single one being set fails the check, though the
  // message will not say which.
  EXPECT_FALSE(session.channel || session.sfu_assignment || session.socket ||
               session.receive_task || session.mls || session.pending_identity);
  EXPECT_FALSE(session.self_muted || session.self_deafened || session.self_stream ||
               session.self_video || session.muted || session.deafened ||
               session.send_screen || session.send_camera);
  EXPECT_EQ(session.audio_timestamp, 0u);
  EXPECT_EQ(session.audio_sequence, 0u);
  EXPECT_EQ(session.video_bitrate, 1000u);
  EXPECT_EQ(session.video_fps, 15u);
  EXPECT_EQ(session.audio_mode, AudioMode::Opus);
  EXPECT_EQ(session.video_mode, VideoMode::Rgba);
}

TEST(VoiceSession, ResetForgetsTheChannelOnly) {
  testing::SessionFixture f;
  auto& s = f.session;
  s.channel = 3;
  s.sfu_assignment = SfuAssignment{.address = "relay:1", .channel = 3};
  s.self_muted = s.self_deafened = s.self_stream = s.self_video = true;
  s.muted = s.send_camera = true;
  s.watched_streams.insert({5, media::VideoSource::Screen});
  s.opus_queue.push_back({1});
  // Everything set above is state the reset must decide about.
  reset_voice_session(s);
  // Only these two are cleared; self and remote mute flags, camera sending, watched streams and
  // queued audio all survive the reset.
  EXPECT_FALSE(s.channel || s.sfu_assignment);
  EXPECT_TRUE(s.self_muted && s.self_deafened && s.self_stream && s.self_video);
  EXPECT_TRUE(s.muted && s.send_camera);
  EXPECT_EQ(s.watched_streams.size(), 1u);
  EXPECT_EQ(s.opus_queue.size(), 1u);
}

TEST(OpusEncoderSettings, AreAppliedOnCreation) {
  auto encoder = *media::OpusEncoder::create(32000);
  // Each query reads the setting back from the live encoder through the Opus control requests.
  EXPECT_EQ(encoder.get(OPUS_GET_BITRATE_REQUEST), 32000);
  EXPECT_EQ(encoder.get(OPUS_GET_COMPLEXITY_REQUEST), 9);
  EXPECT_EQ(encoder.get(OPUS_GET_VBR_REQUEST), 1);
  EXPECT_EQ(encoder.get(OPUS_GET_INBAND_FEC_REQUEST), 1);
  EXPECT_EQ(encoder.get(OPUS_GET_PACKET_LOSS_PERC_REQUEST), 5);
  EXPECT_EQ(encoder.get(OPUS_GET_DTX_REQUEST), 0);
  EXPECT_EQ(encoder.get(OPUS_GET_SIGNAL_REQUEST), OPUS_AUTO);
  EXPECT_EQ(encoder.get(OPUS_GET_APPLICATION_REQUEST), OPUS_APPLICATION_VOIP);
  // The sample rate is fixed at 48000 whatever bitrate is passed.
  EXPECT_EQ(encoder.get(OPUS_GET_SAMPLE_RATE_REQUEST), 48000);
}

TEST(OpusEncoderSettings, ABitrateTheCodecRefusesFailsCreation) {
  // A bitrate of 0 is refused by the codec, and create reports it as an error value carrying the
  // "Opus:" prefix.
  auto encoder = media::OpusEncoder::create(0);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().display(), "Opus: invalid argument");
}

}  // namespace
}  // namespace zandrel::engine
