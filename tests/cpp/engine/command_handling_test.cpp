/*
 * Drives handle_command and the voice-event paths of a SessionFixture session, checking both the
 * session state left behind and the events emitted. Each test goes through handle, which runs one
 * command to completion and then drains the fixture's events. Outside a channel, state changes
 * stay local. Inside a channel or with a media socket, they are announced as JSON. A second group
 * covers voice events and the failures that end a connection, and one standalone test covers error
 * texts.
 */
#include "engine/command_handling.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "engine/session_fixture.h"

namespace zandrel::engine {
namespace {

using testing::SessionFixture;
using testing::sent_json;

class CommandHandling : public ::testing::Test, public SessionFixture {
 protected:
  // The command runs on the fixture's datagram sender; the returned events are whatever drain
  // yields once it has finished.
  std::vector<EngineEvent> handle(EngineCommand command) {
    run(handle_command(session, datagrams.sender, std::move(command)));
    return drain();
  }
};

TEST_F(CommandHandling, JoinAnnouncesItsOwnFlagsAndKeepsVideoFlags) {
  // Outside a channel both only change the engine's own state and announce nothing.
  EXPECT_TRUE(handle(EngineCommand::SetState{true, true}).empty());
  // SetState's first flag lands in muted, while self_muted stays false.
  EXPECT_TRUE(session.muted);
  EXPECT_FALSE(session.self_muted);
  EXPECT_TRUE(handle(EngineCommand::SetVideo{true, false}).empty());
  EXPECT_TRUE(session.self_stream && session.send_screen);

  // Join carries its own flags (muted false, deafened true) into both the announcement and the
  // session, replacing what SetState set before.
  auto events = handle(EngineCommand::Join{7, false, true});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(sent_json(events[0]),
            R"({"op":"join_voice","d":{"channel":7,"self_muted":false,"self_deafened":true}})");
  EXPECT_EQ(session.channel, 7u);
  EXPECT_FALSE(session.muted);
  EXPECT_TRUE(session.deafened);
  // The video flag set outside the channel survives the join even though join_voice does not
  // mention it.
  EXPECT_TRUE(session.self_stream);
}

TEST_F(CommandHandling, LeaveOutsideAChannelSendsOnlyLeaveVoice) {
  auto events = handle(EngineCommand::Leave{});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(sent_json(events[0]), R"({"op":"leave_voice"})");
}

// Leaving a joined channel yields two events, leave_voice and then Disconnected with reason Left.
// It also clears the channel and all four video flags.
TEST_F(CommandHandling, LeaveInAChannelReportsLeftAndClearsVideo) {
  handle(EngineCommand::Join{7, false, false});
  handle(EngineCommand::SetVideo{true, true});
  auto events = handle(EngineCommand::Leave{});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(sent_json(events[0]), R"({"op":"leave_voice"})");
  const auto& gone = std::get<EngineEvent::Disconnected>(events[1].value);
  EXPECT_EQ(gone.channel, 7u);
  EXPECT_TRUE(std::holds_alternative<DisconnectReason::Left>(gone.reason.value));
  EXPECT_FALSE(session.channel);
  EXPECT_FALSE(session.send_screen || session.send_camera || session.self_stream ||
               session.self_video);
}

// Each update repeats the whole state. After SetVideo, self_muted is still true from the earlier
// SetState.
TEST_F(CommandHandling, SetStateAndSetVideoInAChannelAnnounceTheFullState) {
  handle(EngineCommand::Join{3, false, false});
  auto events = handle(EngineCommand::SetState{true, false});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(sent_json(events[0]),
            R"({"op":"update_voice_state","d":{"self_muted":true,"self_deafened":false,"self_stream":false,"self_video":false}})");
  events = handle(EngineCommand::SetVideo{false, true});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(sent_json(events[0]),
            R"({"op":"update_voice_state","d":{"self_muted":true,"self_deafened":false,"self_stream":false,"self_video":true}})");
}

// Without a socket, Watch only edits watched_streams. With one, only a real change to the set is
// announced.
TEST_F(CommandHandling, WatchChangesTheSetAndAnnouncesOnlyWithALink) {
  const WatchedStream pair{9, media::VideoSource::Screen};
  EXPECT_TRUE(handle(EngineCommand::Watch{9, media::VideoSource::Screen, true}).empty());
  EXPECT_TRUE(session.watched_streams.contains(pair));

  session.socket = std::make_shared<asio::ip::udp::socket>(socket_io);
  // Already watched: nothing; unwatching a pair not in the set: nothing.
  EXPECT_TRUE(handle(EngineCommand::Watch{9, media::VideoSource::Screen, true}).empty());
  EXPECT_TRUE(handle(EngineCommand::Watch{9, media::VideoSource::Camera, false}).empty());
  auto events = handle(EngineCommand::Watch{9, media::VideoSource::Screen, false});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(sent_json(events[0]),
            R"({"op":"watch_video","d":{"user":9,"source":"screen","watching":false}})");
  EXPECT_TRUE(session.watched_streams.empty());
}

// The set is expected to iterate by user, and within user 1 Screen before Camera, regardless of
// insertion order.
TEST_F(CommandHandling, WatchedStreamsSurviveLeaveAndJoin) {
  handle(EngineCommand::Watch{2, media::VideoSource::Camera, true});
  handle(EngineCommand::Watch{1, media::VideoSource::Camera, true});
  handle(EngineCommand::Watch{1, media::VideoSource::Screen, true});
  handle(EngineCommand::Join{4, false, false});
  handle(EngineCommand::Leave{});
  const std::vector<WatchedStream> expected = {{1, media::VideoSource::Screen},
                                               {1, media::VideoSource::Camera},
                                               {2, media::VideoSource::Camera}};
  EXPECT_EQ(std::vector<WatchedStream>(session.watched_streams.begin(),
                                       session.watched_streams.end()),
            expected);
}

// Frames are 960 samples. 2000 samples give two frames (1920) with 80 left over, and 80 + 880 =
// 960 makes a third frame, emptying the buffer. PushOpus appends its bytes as one packet, and
// ClearAudio empties both queues.
TEST_F(CommandHandling, PushAudioEncodesWholeFramesAndKeepsTheRest) {
  handle(EngineCommand::PushAudio{std::vector<float>(2000, 0.25f)});
  EXPECT_EQ(session.opus_queue.size(), 2u);
  EXPECT_EQ(session.pcm_buffer.size(), 80u);
  handle(EngineCommand::PushAudio{std::vector<float>(880, 0.25f)});
  EXPECT_EQ(session.opus_queue.size(), 3u);
  EXPECT_TRUE(session.pcm_buffer.empty());

  handle(EngineCommand::PushOpus{{1, 2, 3}});
  ASSERT_EQ(session.opus_queue.size(), 4u);
  EXPECT_EQ(session.opus_queue.back(), (std::vector<std::uint8_t>{1, 2, 3}));

  handle(EngineCommand::PushAudio{std::vector<float>(10, 0.0f)});
  handle(EngineCommand::ClearAudio{});
  EXPECT_TRUE(session.opus_queue.empty());
  EXPECT_TRUE(session.pcm_buffer.empty());
}

// Samples of -7 and 1.5 must become -1 and 1. The session's first queued packet is compared with
// an encoder created with 32000 that is fed the clamped frame.
TEST_F(CommandHandling, PushAudioClampsBeforeEncoding) {
  // A frame of out-of-range samples must encode exactly like the clamped frame.
  std::vector<float> wild(960), clamped(960);
  for (std::size_t i = 0; i < 960; ++i) {
    wild[i] = i % 2 ? 1.5f : -7.0f;
    clamped[i] = i % 2 ? 1.0f : -1.0f;
  }
  handle(EngineCommand::PushAudio{wild});
  auto reference = *media::OpusEncoder::create(32000);
  std::array<std::uint8_t, 1000> out;
  const auto n = *reference.encode(clamped, out);
  ASSERT_EQ(session.opus_queue.size(), 1u);
  EXPECT_EQ(session.opus_queue.front(), std::vector<std::uint8_t>(out.begin(), out.begin() + n));

  // NaN stays NaN in the buffer.
  handle(EngineCommand::PushAudio{{std::nanf("")}});
  ASSERT_EQ(session.pcm_buffer.size(), 1u);
  EXPECT_TRUE(std::isnan(session.pcm_buffer[0]));
}

TEST_F(CommandHandling, PushImageWithoutASenderDoesNothing) {
  handle(EngineCommand::Join{1, false, false});
  EXPECT_TRUE(handle(EngineCommand::PushImage{media::VideoSource::Camera, 2, 2,
                                              std::vector<std::uint8_t>(16)})
                  .empty());
  EXPECT_TRUE(session.h264_encoders.empty());
}

// disconnect_media is called twice to show that a repeat is harmless. It drops the socket but
// keeps the channel and buffered samples, and emits nothing.
TEST_F(CommandHandling, DisconnectMediaDropsTheLinkButNotTheChannel) {
  handle(EngineCommand::Join{5, false, false});
  session.socket = std::make_shared<asio::ip::udp::socket>(socket_io);
  session.pcm_buffer.assign(10, 0.5f);
  disconnect_media(session);
  disconnect_media(session);
  EXPECT_FALSE(session.socket);
  EXPECT_EQ(session.channel, 5u);
  EXPECT_EQ(session.pcm_buffer.size(), 10u);
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace zandrel::engine

namespace zandrel::engine {
namespace {

class VoiceEventCommand : public CommandHandling {};

// A keyframe request naming channel 5 is ignored while the session is in channel 4. Only the
// current channel's request reaches the application as KeyframeRequested.
TEST_F(VoiceEventCommand, KeyframeRequestForTheCurrentChannelOnly) {
  handle(EngineCommand::Join{4, false, false});
  EXPECT_TRUE(handle(EngineCommand::HandleEvent{
                         VoiceEvent::KeyframeRequest{5, media::VideoSource::Camera}})
                  .empty());
  auto events = handle(EngineCommand::HandleEvent{
      VoiceEvent::KeyframeRequest{4, media::VideoSource::Camera}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<EngineEvent::KeyframeRequested>(events[0].value).source,
            media::VideoSource::Camera);
}

// Moved{from, to} acts only when from is the current channel. It then reports the move and drops
// the socket.
TEST_F(VoiceEventCommand, MovedTearsDownMediaOnlyForTheCurrentChannel) {
  handle(EngineCommand::Join{4, false, false});
  session.socket = std::make_shared<asio::ip::udp::socket>(socket_io);
  EXPECT_TRUE(handle(EngineCommand::HandleEvent{VoiceEvent::Moved{9, 10}}).empty());
  EXPECT_TRUE(session.socket);
  auto events = handle(EngineCommand::HandleEvent{VoiceEvent::Moved{4, 10}});
  ASSERT_FALSE(events.empty());
  const auto& moved = std::get<EngineEvent::Moved>(events[0].value);
  EXPECT_EQ(moved.channel, 4u);
  EXPECT_EQ(moved.to, 10u);
  EXPECT_FALSE(session.socket);
}

struct FailureCase {
  const char* name;
  VoiceError error;
  const char* reason;
  std::optional<std::string> detail;
  // When false, only Disconnected is emitted, and the channel and self_stream are kept.
  bool leaves;  // resets the session and sends leave_voice
};

// rejected and removed end the media link but stay in the channel. The other errors also send
// leave_voice and reset the session. Every case drops the socket. An empty rejection reason gives
// an empty-string detail, while removed gives none.
TEST_F(VoiceEventCommand, FailuresEndTheConnectionWithTheirReason) {
  const FailureCase cases[] = {
      {"rejected", VoiceError::rejected(""), "rejected", "", false},
      {"removed", VoiceError::removed(), "removed", std::nullopt, false},
      {"e2ee", e2ee::E2eeError::not_a_member(), "failed",
       "Verschlüsselung: nicht mehr Mitglied der Gruppe", true},
      {"refused", VoiceError::sfu(std::error_code(ECONNREFUSED, std::system_category())),
       "failed", "SFU: Connection refused (os error 111)", true},
      {"answer", VoiceError::unexpected_sfu_answer(), "failed", "unerwartete Antwort der SFU",
       true},
  };
  for (const auto& c : cases) {
    // Rejoining on each pass restores channel 6 after a case that left, so every case starts
    // joined with a socket.
    handle(EngineCommand::Join{6, false, false});
    session.self_stream = true;
    session.socket = std::make_shared<asio::ip::udp::socket>(socket_io);
    // This is called directly rather than through handle, so the following drain collects its
    // events.
    end_voice_connection(session, session.channel, c.error);
    auto events = drain();
    ASSERT_EQ(events.size(), c.leaves ? 2u : 1u) << c.name;
    if (c.leaves) {
      EXPECT_EQ(sent_json(events[0]), R"({"op":"leave_voice"})") << c.name;
    }
    const auto& gone = std::get<EngineEvent::Disconnected>(events.back().value);
    EXPECT_EQ(gone.channel, 6u) << c.name;
    EXPECT_EQ(gone.reason.text(), c.reason) << c.name;
    const std::string* detail = gone.reason.detail();
    // The pointer is turned into an optional so that an empty detail and a missing one compare
    // differently.
    EXPECT_EQ(detail ? std::optional<std::string>(*detail) : std::nullopt, c.detail) << c.name;
    EXPECT_FALSE(session.socket) << c.name;
    EXPECT_EQ(session.channel.has_value(), !c.leaves) << c.name;
    EXPECT_EQ(session.self_stream, !c.leaves) << c.name;
  }
}

TEST(VoiceErrorText, DisplaysEveryVariant) {
  EXPECT_EQ(VoiceError::rejected("voll").display(), "Beitritt abgelehnt: voll");
  // An empty reason still keeps the colon and trailing space.
  EXPECT_EQ(VoiceError::rejected("").display(), "Beitritt abgelehnt: ");
  EXPECT_EQ(VoiceError::removed().display(), "aus dem Sprachkanal getrennt");
  EXPECT_EQ(VoiceError::sfu_message("invalid socket address").display(),
            "SFU: invalid socket address");
}

}  // namespace
}  // namespace zandrel::engine
