// Asio's socket headers first: they carry a warning suppression for the whole file.
#include "engine/asio_udp.h"
#include "engine/voice_event_handling.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/command_handling.h"
#include "engine/datagram_channel.h"
#include "e2ee/mls_group.h"
#include "engine/event_channel.h"
#include "engine/voice_session.h"
#include "media/media_packet.h"
#include "support/event_text.h"

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
// Channel every Engine session starts in; every_kind(6) and the Moved case, which goes to 8, point
// elsewhere.
constexpr std::uint64_t CHANNEL = 5;

// Renders each message with gateway_message_to_json, in order, so tests compare the exact wire
// text.
std::vector<std::string> to_json(const std::vector<GatewayMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(gateway_message_to_json(m));
  return out;
}

using test::describe;

// Builds a Ready event for CHANNEL naming participant 7, with a ticket of ticket_length bytes, all
// 0xAB. The default of 16 is the length the handler accepts; other lengths drive the refusal
// tests.
VoiceEvent::Ready ready(std::size_t ticket_length = 16, bool create_group = false,
                        std::string sfu = "127.0.0.1:1") {
  return VoiceEvent::Ready{CHANNEL, std::move(sfu), Bytes(ticket_length, 0xAB), 7, create_group};
}

// A voice session in CHANNEL, driven through handle_command on its own io_context, with the
// receiving end of its event channel kept so a test can read back what the session emitted. io_ is
// declared first, so it is destroyed last, after the session and any sockets a test made on it.
class Engine {
 public:
  // make_event_channel returns sender and receiver together, so events_ and session_ are optionals
  // emplaced in the body. The session holds the sender inside its EventSink, which is how its
  // events reach events_.
  Engine() : datagrams_(make_datagram_channel({})) {
    auto [sender, receiver] = make_event_channel();
    events_.emplace(std::move(receiver));
    session_.emplace(new_voice_session(42, VoiceSettings{}, std::move(*media::OpusEncoder::create(32000)),
                                       EventSink(std::move(sender))));
    session_->channel = CHANNEL;
  }
  VoiceSession& session() { return *session_; }

  // Runs the HandleEvent command to completion and returns its events.
  std::vector<std::string> command(VoiceEvent event) {
    // The coroutine sets done once handle_command returns. The loop below runs the io_context in
    // 100 ms slices and gives up after 10 s, so a command that never finishes fails EXPECT_TRUE
    // instead of hanging the test.
    bool done = false;
    asio::co_spawn(
        io_,
        [&, event = std::move(event)]() mutable -> asio::awaitable<void> {
          EngineCommand command = EngineCommand::HandleEvent{std::move(event)};
          co_await handle_command(*session_, datagrams_.sender, std::move(command));
          done = true;
        },
        asio::detached);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < give_up) io_.run_one_for(100ms);
    EXPECT_TRUE(done);
    std::vector<std::string> out;
    // Drains the receiver, passing the current time on each call, and stops at the first result
    // that is not an Event. Each event becomes text through describe, for example "connected 5".
    while (true) {
      auto got = events_->receive(std::chrono::steady_clock::now());
      if (got.status != EventReceiver::Status::Event) break;
      out.push_back(describe(*got.event));
    }
    return out;
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::optional<EventReceiver> events_;
  std::optional<VoiceSession> session_;
  DatagramChannel datagrams_;
};

// Builds one event of each of the ten kinds for the given channel, with minimal payloads, enough
// to tell whether a kind acts at all.
std::vector<VoiceEvent> every_kind(std::uint64_t channel) {
  return {
      VoiceEvent::Ready{channel, "127.0.0.1:1", Bytes(16), 7, false},
      VoiceEvent::Rejected{channel, "nein"},
      VoiceEvent::AddMember{channel, 1, Bytes{1}},
      VoiceEvent::RemoveMember{channel, 1},
      VoiceEvent::Commit{channel, 1, Bytes{1}},
      VoiceEvent::Welcome{channel, Bytes{1}},
      VoiceEvent::CreateGroup{channel},
      VoiceEvent::Removed{channel},
      VoiceEvent::Moved{channel, 8},
      VoiceEvent::KeyframeRequest{channel, media::VideoSource::Camera},
  };
}

// First loop: a linked session in CHANNEL gets events for channel 6 and must emit nothing, keep
// its channel, socket and assignment, and gain no identity or group. Second loop: a session in no
// channel gets events for CHANNEL and must gain no channel, assignment or identity.
TEST(VoiceEventHandling, EventsForAnotherChannelOrOutsideOneChangeNothing) {
  for (const auto& event : every_kind(6)) {
    SCOPED_TRACE(event.kind());
    Engine engine;
    // The address old:1 marks the existing assignment, so a replaced assignment shows as a changed
    // address.
    engine.session().sfu_assignment = SfuAssignment{"old:1", CHANNEL, {}, 3};
    engine.session().socket = std::make_shared<asio::ip::udp::socket>(engine.io());
    EXPECT_TRUE(engine.command(event).empty());
    EXPECT_EQ(engine.session().channel, CHANNEL);
    EXPECT_TRUE(engine.session().socket);
    EXPECT_EQ(engine.session().sfu_assignment->address, "old:1");
    EXPECT_FALSE(engine.session().pending_identity || engine.session().mls);
  }
  for (const auto& event : every_kind(CHANNEL)) {
    SCOPED_TRACE(event.kind());
    Engine engine;
    engine.session().channel.reset();
    EXPECT_TRUE(engine.command(event).empty());
    EXPECT_FALSE(engine.session().channel || engine.session().sfu_assignment ||
                 engine.session().pending_identity);
  }
}

// handle_voice_event is called directly, so its messages come back as values. The first Ready
// yields one key package and fills the identity and assignment from the event's fields.
TEST(VoiceEventHandling, ReadyPublishesAKeyPackageThenTheVideoState) {
  Engine engine;
  auto& s = engine.session();
  auto first = handle_voice_event(s, ready());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  const auto* kp = std::get_if<GatewayMessage::VoiceKeyPackage>(&(*first)[0].value);
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->channel, CHANNEL);
  EXPECT_FALSE(kp->key_package.empty());
  ASSERT_TRUE(s.pending_identity && s.sfu_assignment);
  EXPECT_EQ(s.sfu_assignment->address, "127.0.0.1:1");
  EXPECT_EQ(s.sfu_assignment->participant, 7u);
  EXPECT_EQ(s.sfu_assignment->ticket[15], 0xAB);
  const auto first_key = s.pending_identity->signature_key;

  // A second Ready replaces assignment and identity; with video on, the state follows.
  s.self_video = true;
  s.self_muted = true;
  auto second = handle_voice_event(s, ready(16, false, "[::1]:9"));
  ASSERT_TRUE(second);
  const auto json = to_json(*second);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_TRUE(json[0].starts_with(R"({"op":"voice_key_package","d":{"channel":5,)"));
  EXPECT_EQ(json[1],
            R"({"op":"update_voice_state","d":{"self_muted":true,"self_deafened":false,"self_stream":false,"self_video":true}})");
  EXPECT_NE(s.pending_identity->signature_key, first_key);
  EXPECT_EQ(s.sfu_assignment->address, "[::1]:9");
}

// Lengths 0, 15 and 17 surround the accepted 16, each tried with and without create_group. Every
// refusal leaves the old:1 assignment in place and creates no identity.
TEST(VoiceEventHandling, ReadyWithATicketOtherThanSixteenBytesIsRefused) {
  for (const std::size_t length : {0u, 15u, 17u}) {
    for (const bool create_group : {false, true}) {
      Engine engine;
      engine.session().sfu_assignment = SfuAssignment{"old:1", CHANNEL, {}, 3};
      auto result = handle_voice_event(engine.session(), ready(length, create_group));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "unerwartete Antwort der SFU");
      EXPECT_EQ(engine.session().sfu_assignment->address, "old:1");
      EXPECT_FALSE(engine.session().pending_identity);
    }
  }
}

// One session takes all five events in turn. Without an MLS group, each returns an empty success
// and keeps the channel.
TEST(VoiceEventHandling, GroupEventsWithoutAGroupAreIgnored) {
  Engine engine;
  for (VoiceEvent event : {VoiceEvent(VoiceEvent::AddMember{CHANNEL, 1, Bytes{1, 2}}),
                           VoiceEvent(VoiceEvent::RemoveMember{CHANNEL, 1}),
                           VoiceEvent(VoiceEvent::Commit{CHANNEL, 1, Bytes{1, 2}}),
                           VoiceEvent(VoiceEvent::Welcome{CHANNEL, Bytes{1, 2}}),
                           VoiceEvent(VoiceEvent::KeyframeRequest{CHANNEL, media::VideoSource::Screen})}) {
    SCOPED_TRACE(event.kind());
    auto result = handle_voice_event(engine.session(), std::move(event));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(engine.session().channel, CHANNEL);
  }
}

// Each case starts with a link up (socket and assignment) and lists the describe() texts it must
// emit. The bad ticket sends leave_voice before reporting failure. Moved reports the move, then
// joins channel 8 with self_muted carried over. An empty rejection reason leaves a trailing space.
TEST(VoiceEventHandling, CommandEventsOfTheConnectionsEnd) {
  struct Case {
    const char* name;
    VoiceEvent event;
    std::vector<std::string> events;
    std::optional<std::uint64_t> channel_after;
  };
  const std::vector<Case> cases = {
      {"rejected", VoiceEvent::Rejected{CHANNEL, ""}, {"disconnected 5 rejected "}, std::nullopt},
      {"removed", VoiceEvent::Removed{CHANNEL}, {"disconnected 5 removed"}, std::nullopt},
      {"bad ticket", ready(17),
       {R"(send {"op":"leave_voice"})", "disconnected 5 failed unerwartete Antwort der SFU"},
       std::nullopt},
      {"moved", VoiceEvent::Moved{CHANNEL, 8},
       {"moved 5 8", R"(send {"op":"join_voice","d":{"channel":8,"self_muted":true,"self_deafened":false}})"},
       8},
      {"keyframe request", VoiceEvent::KeyframeRequest{CHANNEL, media::VideoSource::Camera},
       {"keyframe_requested camera"}, CHANNEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    auto& s = engine.session();
    s.self_muted = true;
    s.self_stream = true;
    s.sfu_assignment = SfuAssignment{"old:1", CHANNEL, {}, 3};
    s.socket = std::make_shared<asio::ip::udp::socket>(engine.io());  // a link is up
    EXPECT_EQ(engine.command(c.event), c.events);
    EXPECT_EQ(s.channel, c.channel_after);
    // The keyframe request is the only case that keeps the link; every other case drops the socket
    // and the assignment.
    const bool link_kept = std::holds_alternative<VoiceEvent::KeyframeRequest>(c.event.value);
    EXPECT_EQ(s.socket != nullptr, link_kept);
    EXPECT_EQ(s.sfu_assignment.has_value(), link_kept);
    EXPECT_TRUE(s.self_muted);
  }
}

// A loopback UDP socket bound to port 0, so the system picks a free port, answers the engine's
// first datagram with an encoded Accept for participant 7, as ready() names. The key package must
// come before "connected 5", so messages go out before the link opens.
TEST(VoiceEventHandling, ReadyOpensTheRelayLinkAfterItsMessages) {
  Engine engine;
  asio::ip::udp::socket relay(engine.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto address = "127.0.0.1:" + std::to_string(relay.local_endpoint().port());
  asio::co_spawn(
      engine.io(),
      [&]() -> asio::awaitable<void> {
        Bytes hello(64);
        asio::ip::udp::endpoint peer;
        co_await relay.async_receive_from(asio::buffer(hello), peer, asio::use_awaitable);
        co_await relay.async_send_to(asio::buffer(media::encode_media_packet(media::Accept{7})), peer,
                                     asio::use_awaitable);
      },
      asio::detached);
  const auto events = engine.command(ready(16, false, address));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with(R"(send {"op":"voice_key_package")"));
  EXPECT_EQ(events[1], "connected 5");
  EXPECT_TRUE(engine.session().socket);

  // With the link up, a further event does not connect again.
  EXPECT_TRUE(engine.command(VoiceEvent::Commit{CHANNEL, 1, Bytes{1}}).empty());
}

}  // namespace
}  // namespace zandrel::engine

namespace zandrel::engine {
namespace {

// Sessions of real members, with the events applied directly (no relay link).
class Member {
 public:
  // Wraps an Engine with the given user but applies events through handle_voice_event directly,
  // returning the messages as values.
  explicit Member(std::uint64_t user) : engine_() {
    engine_.session().user = user;
  }
  VoiceSession& session() { return engine_.session(); }
  std::expected<std::vector<GatewayMessage>, VoiceError> apply(VoiceEvent event) {
    return handle_voice_event(engine_.session(), std::move(event));
  }
  // Applies a default Ready and returns the key package from its single message. Each call makes a
  // fresh pending identity.
  std::vector<std::uint8_t> key_package() {
    auto messages = apply(ready());
    EXPECT_TRUE(messages && messages->size() == 1);
    return std::get<GatewayMessage::VoiceKeyPackage>((*messages)[0].value).key_package;
  }

 private:
  Engine engine_;
};

// Expects exactly one message and returns it as a commit. On an error or any other count it
// records a failure and returns an empty commit; std::get throws if the single message is not a
// commit.
GatewayMessage::VoiceCommit only_commit(
    const std::expected<std::vector<GatewayMessage>, VoiceError>& result) {
  if (!result || result->size() != 1) {
    ADD_FAILURE() << (result ? "not one message" : result.error().display());
    return {};
  }
  return std::get<GatewayMessage::VoiceCommit>((*result)[0].value);
}

// Counts the leaves in the session's MLS group. It dereferences mls, so the session must hold a
// group.
std::size_t members_of(VoiceSession& session) {
  return e2ee::group_members(*session.mls->group).size();
}

// With create_group, the founder builds the group at once: no key package goes out and the pending
// identity is used up. Only the video state follows, because self_stream is set.
TEST(VoiceEventHandlingInAGroup, FounderWithVideoOnAnnouncesOnlyTheVideoState) {
  Member founder(1);
  founder.session().self_stream = true;
  auto result = founder.apply(ready(16, true));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(to_json(*result),
            std::vector<std::string>{
                R"({"op":"update_voice_state","d":{"self_muted":false,"self_deafened":false,"self_stream":true,"self_video":false}})"});
  EXPECT_TRUE(founder.session().mls && founder.session().sfu_assignment);
  EXPECT_FALSE(founder.session().pending_identity);
}

TEST(VoiceEventHandlingInAGroup, StaleWelcomeTwoLeavesAndSelfRemoval) {
  Member founder(1), user(2);
  ASSERT_TRUE(founder.apply(ready(16, true)));
  const auto first = user.key_package();
  // The second call replaces the pending identity, so the key package in first no longer matches
  // the user's identity.
  user.key_package();  // a second Ready replaces the pending identity

  // The founder still adds the stale key package and produces a Welcome for user 2, which the user
  // then refuses with an MLS error.
  const auto stale = only_commit(founder.apply(VoiceEvent::AddMember{CHANNEL, 2, first}));
  ASSERT_TRUE(stale.welcome);
  EXPECT_EQ(stale.welcome->user, 2u);
  auto refused = user.apply(VoiceEvent::Welcome{CHANNEL, stale.welcome->welcome});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Verschlüsselung: MLS: "))
      << refused.error().display();

  // The failed Welcome used the pending identity up: the user publishes anew.
  auto& s = user.session();
  EXPECT_FALSE(s.pending_identity);
  const auto third = user.key_package();
  const auto added = only_commit(founder.apply(VoiceEvent::AddMember{CHANNEL, 2, third}));
  ASSERT_TRUE(added.welcome);
  ASSERT_TRUE(user.apply(VoiceEvent::Welcome{CHANNEL, added.welcome->welcome}));
  ASSERT_TRUE(s.mls);
  EXPECT_EQ(members_of(founder.session()), 3u);  // the founder, the stale leaf, the user

  // User 99 has no leaf in the group, so removing it yields no messages.
  EXPECT_TRUE(founder.apply(VoiceEvent::RemoveMember{CHANNEL, 99})->empty());
  const auto removal = only_commit(founder.apply(VoiceEvent::RemoveMember{CHANNEL, 2}));
  EXPECT_FALSE(removal.welcome);
  EXPECT_EQ(members_of(founder.session()), 1u);  // both leaves of user 2 in one commit

  // The founder's commit removing user 2 drops the user's group while keeping its channel and
  // assignment.
  ASSERT_TRUE(user.apply(VoiceEvent::Commit{CHANNEL, 1, removal.commit}));
  EXPECT_FALSE(s.mls);
  EXPECT_EQ(s.channel, CHANNEL);
  EXPECT_TRUE(s.sfu_assignment);
  // With its group gone, the user ignores an AddMember and returns no messages.
  EXPECT_TRUE(user.apply(VoiceEvent::AddMember{CHANNEL, 3, first})->empty());
}

}  // namespace
}  // namespace zandrel::engine
