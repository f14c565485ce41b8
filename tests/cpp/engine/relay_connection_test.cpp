/*
 * Tests connect_relay against a scripted UDP relay on loopback, and the numeric address parser and
 * resolver it relies on. Link owns a test-local io_context, a voice session whose events land in
 * an event channel, a datagram channel and the relay socket. script() must come before connect(),
 * so the relay's receive is pending when the session sends its hello. connect() drives the
 * io_context until connect_relay returns, then turns queued events into text with describe. Each
 * failure case checks for a leave_voice send and a disconnected event with its detail, and that
 * channel state is cleared while user choices stay.
 */
#include "engine/relay_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/datagram_channel.h"
#include "engine/event_channel.h"
#include "engine/gateway_message.h"
#include "engine/relay_address.h"
#include "engine/voice_session.h"
#include "media/media_packet.h"
#include "support/event_text.h"

namespace zandrel::engine {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint64_t CHANNEL = 9;
constexpr std::uint32_t PARTICIPANT = 7;
const std::array<std::uint8_t, 16> TICKET = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Encodes an Accept for `participant` and pads it with `trailing` bytes of 0xEE; accept(7, 5) is
// the encoded Accept plus five 0xEE bytes, which the first test shows connect_relay still takes.
Bytes accept(std::uint32_t participant, std::size_t trailing = 0) {
  Bytes out = media::encode_media_packet(media::Accept{participant});
  out.resize(out.size() + trailing, 0xEE);
  return out;
}

using test::describe;

// An engine session on a test-local io_context, with a scripted relay on loopback.
class Link {
 public:
  // The relay binds to port 0 so the OS picks a free port; relay_address is then "host:port", or
  // "[host]:port" for an IPv6 literal.
  explicit Link(std::string relay_host = "127.0.0.1")
      : relay_(io_), datagrams_(make_datagram_channel({})) {
    auto [sender, receiver] = make_event_channel();
    events_.emplace(std::move(receiver));
    auto encoder = media::OpusEncoder::create(32000);
    session_.emplace(new_voice_session(5, VoiceSettings{}, std::move(*encoder),
                                       EventSink(std::move(sender))));
    const auto address = asio::ip::make_address(relay_host);
    // The socket family must match the literal, or binding to "::1" would fail.
    relay_.open(address.is_v6() ? udp::v6() : udp::v4());
    relay_.bind(udp::endpoint(address, 0));
    const auto port = std::to_string(relay_.local_endpoint().port());
    relay_address = address.is_v6() ? "[" + relay_host + "]:" + port : relay_host + ":" + port;
  }

  VoiceSession& session() { return *session_; }
  udp::socket& relay() { return relay_; }
  std::string relay_address;

  // The relay answers the first datagram it gets with `answers`, then stays quiet.
  void script(std::vector<Bytes> answers) {
    // Nothing here runs until io_ is driven by connect or run_for. The relay records the first
    // datagram as the hello and its sender as peer_, then sends every answer in order. A receive
    // error, such as a closed socket, ends it without answering.
    asio::co_spawn(
        io_,
        [this, answers = std::move(answers)]() -> asio::awaitable<void> {
          Bytes buffer(2048);
          auto [ec, n] = co_await relay_.async_receive_from(
              asio::buffer(buffer), peer_, asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // Keeps only the n bytes received, at most the 2048 of the buffer.
          hello_.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
          for (const auto& answer : answers) {
            co_await relay_.async_send_to(asio::buffer(answer), peer_,
                                          asio::experimental::as_tuple(asio::use_awaitable));
          }
        },
        asio::detached);
  }

  // Runs connect_relay for `address` to completion and returns its events.
  std::vector<std::string> connect(const std::string& address) {
    // connect_relay reads both fields; CHANNEL is the 9 in "connected 9" and "disconnected 9".
    session_->channel = CHANNEL;
    session_->sfu_assignment = SfuAssignment{address, CHANNEL, TICKET, PARTICIPANT};
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await connect_relay(*session_, datagrams_.sender);
          done = true;
        },
        asio::detached);
    // Runs one handler at a time, each waiting at most 100 ms, until the coroutine sets `done`.
    // The 15 s ceiling turns a hung connect into a failed EXPECT; the silent-relay case needs more
    // than its 5 s.
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    while (!done && std::chrono::steady_clock::now() < give_up) io_.run_one_for(100ms);
    EXPECT_TRUE(done);
    return drain_events();
  }

  std::vector<std::string> drain_events() {
    std::vector<std::string> out;
    while (true) {
      // A deadline of now makes receive return at once, so the loop stops at the first status that
      // is not an event.
      auto got = events_->receive(std::chrono::steady_clock::now());
      if (got.status != EventReceiver::Status::Event) break;
      out.push_back(describe(*got.event));
    }
    return out;
  }

  void run_for(std::chrono::milliseconds time) {
    // io_ is left stopped once it runs out of work, and run_for would return at once without
    // restart.
    io_.restart();
    io_.run_for(time);
  }

  std::vector<Bytes> datagrams() {
    std::vector<Bytes> out;
    while (auto d = datagrams_.receiver.try_receive()) out.push_back(std::move(*d));
    return out;
  }

  const Bytes& hello() const { return hello_; }
  const udp::endpoint& peer() const { return peer_; }

 private:
  // io_ is declared before relay_ so the socket is built on it and destroyed before it.
  asio::io_context io_;
  udp::socket relay_;
  udp::endpoint peer_;
  Bytes hello_;
  // Both are optional because the event channel's sender and receiver only exist inside the
  // constructor body.
  std::optional<EventReceiver> events_;
  std::optional<VoiceSession> session_;
  DatagramChannel datagrams_;
};

TEST(RelayConnection, ConnectsAnnouncesWatchedStreamsAndFeedsDatagrams) {
  Link link;
  // Two watched streams, given with user 3 first; the expected events below list user 2 first.
  link.session().watched_streams = {{3, media::VideoSource::Camera},
                                    {2, media::VideoSource::Screen}};
  link.session().send_screen = true;
  link.script({accept(PARTICIPANT, 5)});  // trailing bytes do not matter
  EXPECT_EQ(link.connect(link.relay_address),
            (std::vector<std::string>{
                "keyframe_requested screen",
                R"(send {"op":"watch_video","d":{"user":2,"source":"screen","watching":true}})",
                R"(send {"op":"watch_video","d":{"user":3,"source":"camera","watching":true}})",
                "connected 9"}));
  // The hello is 17 bytes: 0x41 followed by the 16 ticket bytes at offsets 1 to 16.
  Bytes expected_hello(17, 0x41);
  std::copy(TICKET.begin(), TICKET.end(), expected_hello.begin() + 1);
  EXPECT_EQ(link.hello(), expected_hello);
  ASSERT_TRUE(link.session().socket);
  EXPECT_TRUE(link.session().receive_task);
  EXPECT_EQ(link.session().channel, CHANNEL);
  // send_screen is the only source enabled, so exactly one video sender is set up.
  EXPECT_EQ(link.session().video_senders.size(), 1u);

  // Every datagram arrives as its own vector; an oversized one is cut to 2048 bytes.
  const Bytes big(3000, 0x43), empty;
  // The 3000-byte datagram is cut to the receive task's 2048-byte buffer; the empty one still
  // arrives as an empty vector.
  link.relay().send_to(asio::buffer(big), link.peer());
  link.relay().send_to(asio::buffer(empty), link.peer());
  link.relay().send_to(asio::buffer(accept(1)), link.peer());
  // Gives the receive task time to forward all three datagrams into the channel.
  link.run_for(100ms);
  const auto got = link.datagrams();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Bytes(2048, 0x43));
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2], accept(1));
}

TEST(RelayConnection, IpV6LiteralGivesAnIpV6Socket) {
  Link link("::1");
  link.script({accept(PARTICIPANT)});
  EXPECT_EQ(link.connect(link.relay_address), std::vector<std::string>{"connected 9"});
  ASSERT_TRUE(link.session().socket);
  // The session's socket takes its family from the relay's IPv6 literal.
  EXPECT_TRUE(link.session().socket->local_endpoint().address().is_v6());
}

struct FailureCase {
  const char* name;
  // Runs before connect, so it can script the relay or close it first.
  std::function<std::string(Link&)> address;  // may script the relay
  // A detail ending in ": " is matched as a prefix followed by more text, since the lookup error's
  // wording comes from the system.
  std::string detail;                          // a prefix when it ends in ": "
};

std::string scripted(Link& link, std::vector<Bytes> answers) {
  link.script(std::move(answers));
  return link.relay_address;
}

TEST(RelayConnection, FailuresLeaveTheChannelWithTheirDetail) {
  const std::vector<FailureCase> cases = {
      {"other participant", [](Link& l) { return scripted(l, {accept(8)}); },
       "unerwartete Antwort der SFU"},
      {"keepalive before the accept",
       [](Link& l) {
         // connect_relay judges only the first reply, so a keepalive ahead of the accept fails it.
         return scripted(l, {media::encode_media_packet(media::Keepalive{}), accept(PARTICIPANT)});
       },
       "unerwartete Antwort der SFU"},
      {"truncated accept", [](Link& l) { return scripted(l, {Bytes{0x42, 0, 0}}); },
       "unerwartete Antwort der SFU"},
      {"closed port",
       [](Link& l) {
         auto address = l.relay_address;
         // The address is read before closing, leaving a port that nothing listens on; the UDP
         // exchange is refused.
         l.relay().close();
         return address;
       },
       "SFU: Connection refused (os error 111)"},
      {"no colon", [](Link&) { return std::string("127.0.0.1"); }, "SFU: invalid socket address"},
      {"port too large", [](Link&) { return std::string("127.0.0.1:65536"); },
       "SFU: invalid port value"},
      {"port not a number", [](Link&) { return std::string("localhost:http"); },
       "SFU: invalid port value"},
      {"empty port", [](Link&) { return std::string("[::1]:"); }, "SFU: invalid port value"},
      {"unknown host", [](Link&) { return std::string("no-such-relay.invalid:5000"); },
       "SFU: failed to lookup address information: "},
  };
  // A fresh Link for each case, so no relay or session state carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.session().watched_streams = {{3, media::VideoSource::Camera}};
    link.session().self_video = true;
    link.session().send_camera = true;
    const auto events = link.connect(c.address(link));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"(send {"op":"leave_voice"})");
    const std::string prefix = "disconnected 9 failed ";
    ASSERT_TRUE(events[1].starts_with(prefix)) << events[1];
    const auto detail = events[1].substr(prefix.size());
    if (c.detail.ends_with(": ")) {
      EXPECT_TRUE(detail.starts_with(c.detail) && detail.size() > c.detail.size()) << detail;
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    const auto& s = link.session();
    // Every case must clear all four of channel, assignment, socket and receive task.
    EXPECT_FALSE(s.channel || s.sfu_assignment || s.socket || s.receive_task);
    EXPECT_FALSE(s.self_video);
    EXPECT_TRUE(s.send_camera);  // the user's choice survives
    EXPECT_EQ(s.watched_streams.size(), 1u);
  }
}

TEST(RelayConnection, SilentRelayFailsAfterFiveSeconds) {
  Link link;
  // The relay reads the hello and never answers, so connect_relay must give up by its own timeout.
  link.script({});
  const auto start = std::chrono::steady_clock::now();
  const auto events = link.connect(link.relay_address);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(events, (std::vector<std::string>{R"(send {"op":"leave_voice"})",
                                              "disconnected 9 failed unerwartete Antwort der SFU"}));
  // The timeout is 5 s; the 6 s bound keeps it from taking much longer.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 6s);
}

TEST(RelayConnection, AbortedOrFailingReceiveTaskReleasesItsShare) {
  Link link;
  link.script({accept(PARTICIPANT)});
  ASSERT_EQ(link.connect(link.relay_address), std::vector<std::string>{"connected 9"});
  auto socket = link.session().socket;
  // Three owners: the session, the running receive task and this copy.
  EXPECT_EQ(socket.use_count(), 3);  // session, receive task and this test
  // After abort, run_for lets the task's coroutine unwind and drop its share.
  link.session().receive_task->abort();
  link.run_for(50ms);
  EXPECT_EQ(socket.use_count(), 2);

  // A receive error (the relay's port closed) ends the task; the socket stays and still
  // reaches a relay that comes back on the same port.
  Link other;
  other.script({accept(PARTICIPANT)});
  ASSERT_EQ(other.connect(other.relay_address), std::vector<std::string>{"connected 9"});
  auto shared = other.session().socket;
  const auto relay_endpoint = other.relay().local_endpoint();
  // With the relay closed, the keepalive sent next is refused, the task's receive fails and the
  // task ends, leaving the session and this copy as owners.
  other.relay().close();
  const Bytes keepalive = media::encode_media_packet(media::Keepalive{});
  shared->send(asio::buffer(keepalive));
  other.run_for(100ms);
  EXPECT_EQ(shared.use_count(), 2);
  ASSERT_TRUE(other.session().socket);

  asio::io_context io;
  // Binding a new socket to the old endpoint brings the relay back; the session's socket still
  // sends there.
  udp::socket back(io, relay_endpoint);
  shared->send(asio::buffer(keepalive));
  // A 2 s receive timeout, so a keepalive that never arrives fails the check instead of blocking.
  const timeval limit{2, 0};  // never hang the suite
  ::setsockopt(back.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Bytes got(64);
  std::error_code ec;
  EXPECT_EQ(back.receive(asio::buffer(got), 0, ec), keepalive.size());
  EXPECT_FALSE(ec);
}

TEST(RelayAddress, NumericAddressesNeedNoLookup) {
  struct Case {
    const char* text;
    const char* endpoint;  // empty: not numeric
  };
  // Leading zeros in a port are taken ("00443" gives 443). Host names, a three-part IPv4 address,
  // IPv6 without brackets or port, a negative port and an empty port all give nothing.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:5000", "127.0.0.1:5000"},
                                         {"[::1]:80", "[::1]:80"},
                                         {"10.0.0.1:00443", "10.0.0.1:443"},
                                         {"localhost:5000", ""},
                                         {"1.2.3:5", ""},
                                         {"[::1]", ""},
                                         {"::1:5000", ""},
                                         {"127.0.0.1:-1", ""},
                                         {"127.0.0.1:", ""}}) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_numeric_socket_address(c.text);
    // An empty expected endpoint means the text must not parse.
    if (*c.endpoint == '\0') {
      EXPECT_FALSE(parsed);
    } else {
      ASSERT_TRUE(parsed);
      const auto& a = parsed->address();
      // Rebuilds the text in the table's form, with brackets around IPv6, so leading zeros drop
      // out.
      EXPECT_EQ((a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
                    std::to_string(parsed->port()),
                c.endpoint);
    }
  }
}

TEST(RelayAddress, HostNamesAreResolved) {
  asio::io_context io;
  // The outer optional is set only once the coroutine finishes; the expected carries an IoError,
  // and the inner optional the endpoint.
  std::optional<std::expected<std::optional<udp::endpoint>, IoError>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await resolve_relay_address("localhost:4321"); },
      asio::detached);
  // Bounds the lookup at 10 s; if it has not finished, `result` stays empty and the ASSERT fails.
  io.run_for(10s);
  ASSERT_TRUE(result && *result && result->value());
  EXPECT_TRUE(result->value()->address().is_loopback());
  EXPECT_EQ(result->value()->port(), 4321);
}

}  // namespace
}  // namespace zandrel::engine
