// The audio path of one engine session: sending through a fake relay socket, and receiving
// frames protected by a peer that shares the epoch's frame keys.

// Before any other Asio header: it silences a g++ 12 false positive in Asio's reactor.
#include "engine/asio_udp.h"
// Then the header under test.
#include "engine/audio_path.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "e2ee/frame_decryption.h"
#include "e2ee/frame_encryption.h"
#include "e2ee/frame_keys.h"
#include "engine/event_channel.h"
#include "engine/voice_session.h"
#include "media/opus_decoder.h"
#include "media/opus_encoder.h"
#include "support/opus_test_encoder.h"

namespace zandrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<EngineEvent>;

// Drives one VoiceSession through audio_tick on a private io_context. Harness connects the session
// to a loopback UDP socket acting as relay, fills its PCM buffer or Opus queue, runs one tick at a
// time, and reads the datagrams that reached the relay and the events left in the channel. Every
// member() session holds the same hand-made epoch keys. So open_sent can decrypt what the engine
// sent, as a peer would, and RemoteSender can protect frames that receive_audio_frame on the
// session under test opens.
constexpr std::uint32_t kLocalParticipant = 7;
// Leaf indices in member()'s map. The session under test sits at kLocalLeaf with identity "100".
constexpr std::uint32_t kLocalLeaf = 0;
constexpr std::uint32_t kSpeakerLeaf = 1;    // user 42
constexpr std::uint32_t kNamelessLeaf = 2;   // identity "-1": no user
constexpr std::uint32_t kOtherLeaf = 3;      // user 43

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every member of the test group holds the same epoch keys, so any of them can open what
// another protected.
e2ee::MlsSession member(std::uint32_t own_leaf) {
  // Leaf 3's identity has a sign and a leading zero, to test how identity text is read as a user
  // id.
  e2ee::MemberMap members = {
      {kLocalLeaf, text("100")}, {kSpeakerLeaf, text("42")},
      {kNamelessLeaf, text("-1")}, {kOtherLeaf, text("+043")}};
  // A fixed base key pattern, epoch 3 and one shared map for every caller, so only own_leaf
  // differs between members.
  SecretBytes base_key(e2ee::BASE_KEY_LENGTH);
  for (std::size_t i = 0; i < base_key.size(); ++i) base_key[i] = static_cast<std::uint8_t>(i * 7);
  auto keys = e2ee::assemble_frame_keys(std::move(base_key), std::move(members), 3, own_leaf);
  EXPECT_TRUE(keys.has_value());
  e2ee::MlsSession mls;
  mls.current_keys = std::move(*keys);
  return mls;
}

// The variant index picks the entry, so the names must follow the order of EngineEvent::value's
// alternatives.
const char* kind_name(const EngineEvent& event) {
  static constexpr const char* names[] = {"send",  "connected", "moved",  "disconnected",
                                          "speaking", "audio",  "opus",   "video",
                                          "image", "keyframe_requested", "audio_idle"};
  return names[event.value.index()];
}

struct Harness {
  asio::io_context io;
  // Port 0 lets the system pick a free loopback port, and connect() points the session's socket at
  // it.
  asio::ip::udp::socket relay{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<EventReceiver> events;
  std::optional<VoiceSession> session;

  // The event sender goes into the session and the receiver stays with the harness, so each tick's
  // events can be read afterwards.
  explicit Harness(AudioMode mode = AudioMode::Pcm) {
    auto [sender, receiver] = make_event_channel();
    events.emplace(std::move(receiver));
    auto encoder = media::OpusEncoder::create(32000);
    EXPECT_TRUE(encoder.has_value());
    VoiceSettings settings;
    settings.audio_mode = mode;
    session.emplace(new_voice_session(100, settings, std::move(*encoder),
                                      EventSink(std::move(sender))));
    // Non-blocking reads let sent() stop at the first empty read instead of waiting.
    relay.non_blocking(true);
  }

  // Puts the session into the connected state: channel, assignment, MLS group, socket.
  void connect() {
    VoiceSession& s = *session;
    s.channel = 1;
    // Participant id 7 is the sender id that the engine writes into each audio datagram.
    s.sfu_assignment = SfuAssignment{"127.0.0.1:1", 1, {}, kLocalParticipant};
    s.mls = member(kLocalLeaf);
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    socket->connect(relay.local_endpoint());
    s.socket = std::move(socket);
  }

  void disconnect() {
    // After the reset, the harness also drops the socket and the receive streams.
    reset_voice_session(*session);
    session->socket.reset();
    session->audio_streams.clear();
  }

  void tick() {
    // run() executes the coroutine until the context has no more work, and restart() is needed
    // before the next run() can do anything.
    asio::co_spawn(io, audio_tick(*session), asio::detached);
    io.run();
    io.restart();
  }

  void push_samples(std::size_t count, float value = 0.25f) {
    session->pcm_buffer.insert(session->pcm_buffer.end(), count, value);
  }

  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
      asio::error_code error;
      // On the non-blocking socket an empty queue yields an error, so the loop collects exactly
      // what this tick sent.
      const std::size_t n = relay.receive(asio::buffer(buffer), 0, error);
      if (error) break;
      out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }

  Events drained() {
    Events out;
    for (;;) {
      // A deadline of now makes receive return at once when nothing is waiting. Any status other
      // than Event ends the loop.
      auto received = events->receive(std::chrono::steady_clock::now());
      if (received.status != EventReceiver::Status::Event) break;
      out.push_back(std::move(*received.event));
    }
    return out;
  }

  std::vector<std::string> drained_kinds() {
    std::vector<std::string> out;
    for (const auto& e : drained()) out.emplace_back(kind_name(e));
    return out;
  }
};

// One audio datagram: tag byte 'C', a 32-bit sender, a 16-bit sequence, a 32-bit timestamp and a
// flags byte, all big-endian, followed by the protected Opus frame.
struct SentAudio {
  std::uint32_t sender;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::uint8_t flags;
  Bytes opus;
};

// Parses and opens a datagram the engine sent, as a peer in the group would.
SentAudio open_sent(const Bytes& datagram) {
  EXPECT_GE(datagram.size(), AUDIO_HEADER_SIZE);
  EXPECT_EQ(datagram[0], 'C');
  SentAudio out{load_be32(&datagram[1]), load_be16(&datagram[5]), load_be32(&datagram[7]),
                datagram[11], {}};
  auto peer = member(kSpeakerLeaf);
  // The peer opens the frame with the header as associated data, so the header must arrive exactly
  // as sealed. The frame's identity must be the local leaf's "100".
  auto opened = e2ee::decrypt_frame(
      peer, std::span(datagram).subspan(AUDIO_HEADER_SIZE),
      std::span(datagram).first(AUDIO_HEADER_SIZE));
  EXPECT_TRUE(opened.has_value());
  if (opened) {
    EXPECT_EQ(opened->identity, text("100"));
    // Context 0 is also what RemoteSender passes to encrypt_frame.
    EXPECT_EQ(opened->context_id, 0u);
    out.opus = std::move(opened->payload);
  }
  return out;
}

TEST(AudioSending, ShortPushIsPaddedIntoOneFrameEndingTheBurst) {
  Harness h;
  h.connect();
  // 300 samples are short of one 960-sample frame.
  h.push_samples(300);
  h.tick();

  const auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Flag 1 marks the last frame of a burst, and sequence and timestamp both start at 0.
  const SentAudio audio = open_sent(sent[0]);
  EXPECT_EQ(audio.sender, kLocalParticipant);
  EXPECT_EQ(audio.sequence, 0);
  EXPECT_EQ(audio.timestamp, 0u);
  EXPECT_EQ(audio.flags, 1);
  auto decoder = media::new_opus_decoder();
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> pcm(960);
  auto decoded = decoder->decode(audio.opus, pcm);
  ASSERT_TRUE(decoded.has_value());
  // The short push was padded to a whole frame, so decoding yields 960 samples.
  EXPECT_EQ(*decoded, 960u);

  // Ending the burst emits a single audio_idle event and leaves both buffers empty.
  EXPECT_EQ(h.drained_kinds(), std::vector<std::string>{"audio_idle"});
  EXPECT_TRUE(h.session->pcm_buffer.empty());
  EXPECT_TRUE(h.session->opus_queue.empty());

  // A tick with nothing queued sends nothing and emits nothing.
  h.tick();
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.drained().empty());
}

TEST(AudioSending, QueuedFramesGoOutOnePerTickAndOnlyTheLastEndsTheBurst) {
  Harness h;
  h.connect();
  // Frames pushed straight onto the Opus queue bypass the encoder.
  h.session->opus_queue.push_back({0xF8, 0x01});
  h.session->opus_queue.push_back({0xF8, 0x02});

  h.tick();
  auto first = h.sent();
  ASSERT_EQ(first.size(), 1u);
  const SentAudio a = open_sent(first[0]);
  EXPECT_EQ(a.opus, (Bytes{0xF8, 0x01}));  // pushed Opus goes out as it is
  // More frames are still queued, so the first frame does not end the burst and no idle event
  // comes yet.
  EXPECT_EQ(a.flags, 0);
  EXPECT_TRUE(h.drained().empty());

  h.tick();
  auto second = h.sent();
  ASSERT_EQ(second.size(), 1u);
  const SentAudio b = open_sent(second[0]);
  EXPECT_EQ(b.opus, (Bytes{0xF8, 0x02}));
  EXPECT_EQ(b.flags, 1);
  // Each frame advances the sequence by 1 and the timestamp by 960 samples.
  EXPECT_EQ(b.sequence, 1);
  EXPECT_EQ(b.timestamp, 960u);
  EXPECT_EQ(h.drained_kinds(), std::vector<std::string>{"audio_idle"});
}

TEST(AudioSending, PendingSamplesKeepTheBurstOpen) {
  Harness h;
  h.connect();
  h.session->opus_queue.push_back({0xF8, 0x01});
  h.push_samples(100);  // the queue is not empty, so these wait for the next tick
  h.tick();
  ASSERT_EQ(h.sent().size(), 1u);
  // The waiting samples keep the burst open, so no audio_idle follows the first frame.
  EXPECT_TRUE(h.drained().empty());
  EXPECT_EQ(h.session->pcm_buffer.size(), 100u);

  h.tick();
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The padded samples become the burst's last frame.
  EXPECT_EQ(open_sent(sent[0]).flags, 1);
  EXPECT_EQ(h.drained_kinds(), std::vector<std::string>{"audio_idle"});
}

TEST(AudioSending, MutingHoldsFramesAndUnmutingDrainsOnePerTick) {
  Harness h;
  h.connect();
  h.session->muted = true;
  for (std::uint8_t i = 0; i < 3; ++i) h.session->opus_queue.push_back({0xF8, i});
  h.tick();
  h.tick();
  // While muted, two ticks send nothing, leave the counters alone and keep all three frames
  // queued.
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.drained().empty());
  EXPECT_EQ(h.session->audio_sequence, 0);
  EXPECT_EQ(h.session->opus_queue.size(), 3u);

  h.session->muted = false;
  for (std::uint8_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    h.tick();
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const SentAudio audio = open_sent(sent[0]);
    EXPECT_EQ(audio.opus, (Bytes{0xF8, i}));
    EXPECT_EQ(audio.sequence, i);
    // Only the frame that empties the queue carries the end flag.
    EXPECT_EQ(audio.flags, i == 2 ? 1 : 0);
  }
  EXPECT_EQ(h.drained_kinds(), std::vector<std::string>{"audio_idle"});
}

TEST(AudioSending, NothingIsSentWithoutLinkAssignmentOrGroup) {
  struct Case {
    const char* name;
    void (*breakit)(VoiceSession&);
  };
  // Each case removes one of the things connect() set up.
  const Case cases[] = {
      {"no socket", [](VoiceSession& s) { s.socket.reset(); }},
      {"no assignment", [](VoiceSession& s) { s.sfu_assignment.reset(); }},
      {"no MLS group", [](VoiceSession& s) { s.mls.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connect();
    c.breakit(*h.session);
    h.push_samples(960);  // encoded into the queue even while it cannot be sent
    h.tick();
    EXPECT_TRUE(h.sent().empty());
    EXPECT_TRUE(h.drained().empty());
    // The 960 samples became one queued frame. Neither counter moved, because nothing was sent.
    EXPECT_EQ(h.session->opus_queue.size(), 1u);
    EXPECT_TRUE(h.session->pcm_buffer.empty());
    EXPECT_EQ(h.session->audio_sequence, 0);
    EXPECT_EQ(h.session->audio_timestamp, 0u);
  }
}

TEST(AudioSending, CountersContinueAcrossLeaveAndJoin) {
  Harness h;
  h.connect();
  h.session->opus_queue.push_back({0xF8, 0x01});
  h.tick();
  ASSERT_EQ(h.sent().size(), 1u);

  h.disconnect();
  h.session->opus_queue.push_back({0xF8, 0x02});
  // A frame queued while disconnected stays queued until the next connect.
  h.tick();
  EXPECT_TRUE(h.sent().empty());

  h.connect();
  h.tick();
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  const SentAudio audio = open_sent(sent[0]);
  // The counters survived the disconnect, so the held frame goes out as sequence 1 at timestamp
  // 960.
  EXPECT_EQ(audio.sequence, 1);
  EXPECT_EQ(audio.timestamp, 960u);
  EXPECT_EQ(audio.opus, (Bytes{0xF8, 0x02}));
}

TEST(AudioSending, CountersWrapAndAdvanceEvenWhenEncryptionFails) {
  Harness h;
  h.connect();
  // One step past these values wraps both counters: 65535 + 1 gives sequence 0, and 0xFFFFFFFF -
  // 959 + 960 gives timestamp 0.
  h.session->audio_sequence = 65535;
  h.session->audio_timestamp = 0xFFFFFFFFu - 959;
  h.session->mls->current_keys.reset();  // encryption fails: not a member
  h.session->opus_queue.push_back({0xF8, 0x01});
  h.session->opus_queue.push_back({0xF8, 0x02});
  h.tick();
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.session->audio_sequence, 0);
  EXPECT_EQ(h.session->audio_timestamp, 0u);
  // The frame that failed to encrypt is consumed and its counter values are spent. The second
  // frame waits for the next tick.
  EXPECT_EQ(h.session->opus_queue.size(), 1u);
}

// --- receiving and playout ------------------------------------------------------------

// A remote member that protects its frames for the session under test.
struct RemoteSender {
  e2ee::MlsSession mls;
  std::uint32_t stream_id;
  // Built by member(leaf), so its keys match the session's and its frames carry leaf's identity.
  explicit RemoteSender(std::uint32_t leaf, std::uint32_t stream) : mls(member(leaf)), stream_id(stream) {}

  void deliver(VoiceSession& session, std::uint16_t sequence, const Bytes& opus,
               bool end_of_burst = false) {
    std::array<std::uint8_t, AUDIO_HEADER_SIZE> header{};
    header[0] = 'C';
    store_be32(&header[1], stream_id);
    store_be16(&header[5], sequence);
    // The timestamp follows the sequence at 960 samples per frame.
    store_be32(&header[7], std::uint32_t{sequence} * 960);
    header[11] = end_of_burst ? 1 : 0;
    // The header is sealed as associated data with context 0 and then put in front of the
    // protected frame.
    auto protected_frame = e2ee::encrypt_frame(mls, 0, opus, header);
    ASSERT_TRUE(protected_frame.has_value());
    Bytes datagram(AUDIO_HEADER_SIZE + protected_frame->size());
    std::copy(header.begin(), header.end(), datagram.begin());
    std::copy(protected_frame->begin(), protected_frame->end(), datagram.begin() + AUDIO_HEADER_SIZE);
    auto parsed = media::parse_media_packet(datagram);
    ASSERT_TRUE(parsed.has_value());
    receive_audio_frame(session, std::get<media::AudioFrame>(*parsed));
  }
};

std::vector<Bytes> tone_packets(double hz, int count) {
  test::TestOpusEncoder encoder;
  std::vector<Bytes> packets;
  for (int i = 0; i < count; ++i) {
    // Each frame starts where the previous one ended, so the packets form one continuous tone.
    packets.push_back(encoder.encode(test::tone(hz, 960, static_cast<std::size_t>(i) * 960)));
  }
  return packets;
}

// Renders events as "speaking 42 1", "audio 42", "opus 42 <size>", ...
std::vector<std::string> describe(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<EngineEvent::Speaking>(&e.value)) {
      out.push_back("speaking " + std::to_string(s->user) + (s->speaking ? " 1" : " 0"));
    } else if (const auto* a = std::get_if<EngineEvent::Audio>(&e.value)) {
      out.push_back("audio " + std::to_string(a->user) + " " + std::to_string(a->pcm.size()));
    } else if (const auto* o = std::get_if<EngineEvent::Opus>(&e.value)) {
      out.push_back("opus " + std::to_string(o->user));
    } else {
      out.emplace_back(kind_name(e));
    }
  }
  return out;
}

TEST(AudioPlayout, PcmModePlaysTheSendersToneWithSpeakingFirst) {
  Harness h(AudioMode::Pcm);
  h.connect();
  RemoteSender speaker(kSpeakerLeaf, 55);
  const auto packets = tone_packets(440, 12);
  speaker.deliver(*h.session, 0, packets[0]);
  h.tick();  // one frame is below the target depth
  EXPECT_TRUE(h.drained().empty());

  std::vector<float> last;
  for (std::uint16_t i = 1; i < 12; ++i) {
    speaker.deliver(*h.session, i, packets[i]);
    h.tick();
    const Events events = h.drained();
    if (i == 1) {
      // The second frame reaches the target depth. The speaking event precedes the first audio
      // event, and each tick after it plays one 960-sample frame.
      EXPECT_EQ(describe(events), (std::vector<std::string>{"speaking 42 1", "audio 42 960"}));
    } else {
      EXPECT_EQ(describe(events), std::vector<std::string>{"audio 42 960"});
    }
    if (!events.empty()) last = std::get<EngineEvent::Audio>(events.back().value).pcm;
  }
  ASSERT_EQ(last.size(), 960u);
  // The played frame must carry the 440 Hz tone, with more than 20 times the power found at 1000
  // Hz.
  EXPECT_GT(test::power_at(last, 440), 20 * test::power_at(last, 1000));
  // Receive streams are keyed by the stream id taken from the header.
  EXPECT_EQ(h.session->audio_streams.at(55).stream_id, 55u);
}

TEST(AudioPlayout, OpusModeDeliversPacketsUnchangedAndNothingForALostFrame) {
  Harness h(AudioMode::Opus);
  h.connect();
  RemoteSender speaker(kSpeakerLeaf, 55);
  const Bytes p0 = {0x08, 1, 2}, p1 = {0x08, 3}, p3 = {0x08, 4, 5, 6}, p4 = {0x08, 7};
  speaker.deliver(*h.session, 0, p0);
  speaker.deliver(*h.session, 1, p1);
  // Sequence 2 is never delivered.
  speaker.deliver(*h.session, 3, p3);
  speaker.deliver(*h.session, 4, p4, true);

  std::vector<Bytes> delivered;
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) {
    h.tick();
    for (auto& e : h.drained()) {
      if (auto* o = std::get_if<EngineEvent::Opus>(&e.value)) delivered.push_back(o->data);
      all.push_back(describe({e})[0]);
    }
  }
  // Opus mode passes packets on byte for byte and emits no event for the missing sequence 2.
  EXPECT_EQ(delivered, (std::vector<Bytes>{p0, p1, p3, p4}));
  EXPECT_EQ(all, (std::vector<std::string>{"speaking 42 1", "opus 42", "opus 42", "opus 42",
                                           "opus 42"}));
  // Opus mode never creates a decoder for the stream.
  EXPECT_FALSE(h.session->audio_streams.at(55).decoder.has_value());
}

TEST(AudioPlayout, DeafenedDrainsBuffersAndReportsOnlySpeaking) {
  Harness h(AudioMode::Pcm);
  h.connect();
  h.session->deafened = true;
  RemoteSender speaker(kSpeakerLeaf, 55);
  const auto packets = tone_packets(440, 2);
  speaker.deliver(*h.session, 0, packets[0]);
  speaker.deliver(*h.session, 1, packets[1], true);
  h.tick();
  h.tick();
  // While deafened, the speaker is still reported but no audio is emitted, and the jitter buffer
  // is emptied instead of filling up.
  EXPECT_EQ(describe(h.drained()), std::vector<std::string>{"speaking 42 1"});
  EXPECT_TRUE(h.session->audio_streams.at(55).jitter.frames.empty());
}

TEST(AudioPlayout, SpeakerIdentityDecidesTheUserAndNamelessStreamsAreNeverPlayed) {
  Harness h(AudioMode::Opus);
  h.connect();
  RemoteSender nameless(kNamelessLeaf, 60);
  RemoteSender plus_zero(kOtherLeaf, 61);  // "+043" reads as user 43
  // Twelve frames from the leaf whose identity "-1" names no user.
  for (std::uint16_t i = 0; i < 12; ++i) nameless.deliver(*h.session, i, {0x08, 1});
  plus_zero.deliver(*h.session, 0, {0x08, 2}, true);
  h.tick();
  // Only the stream with a user produces events.
  EXPECT_EQ(describe(h.drained()), (std::vector<std::string>{"speaking 43 1", "opus 43"}));

  const AudioStream& stream = h.session->audio_streams.at(60);
  EXPECT_FALSE(stream.user.has_value());
  EXPECT_EQ(stream.identity, text("-1"));
  // The nameless stream holds 10 of its 12 frames and is never played.
  EXPECT_EQ(stream.jitter.frames.size(), 10u);
  // 600 ticks exceed the 500 silent ticks after which the named stream in the timeout test is
  // dropped.
  for (int i = 0; i < 600; ++i) h.tick();
  EXPECT_TRUE(h.session->audio_streams.contains(60));  // only a disconnect removes it
}

TEST(AudioPlayout, BadPacketsAreDroppedAndOtherStreamsKeepPlaying) {
  Harness h(AudioMode::Pcm);
  h.connect();
  RemoteSender speaker(kSpeakerLeaf, 55);
  RemoteSender impostor(kOtherLeaf, 55);  // a different member using the same stream id
  RemoteSender garbler(kOtherLeaf, 70);
  const auto packets = tone_packets(440, 4);

  speaker.deliver(*h.session, 0, packets[0]);
  impostor.deliver(*h.session, 1, packets[1]);
  // The impostor's identity differs from the "42" bound to stream 55, so its frame is not
  // buffered.
  EXPECT_EQ(h.session->audio_streams.at(55).jitter.frames.size(), 1u);
  EXPECT_EQ(h.session->audio_streams.at(55).identity, text("42"));

  // A tampered frame does not decrypt and creates no stream.
  std::array<std::uint8_t, AUDIO_HEADER_SIZE> header{'C', 0, 0, 0, 80, 0, 0, 0, 0, 0, 0, 1};
  // Header bytes 1 to 4 hold stream 80, and the last byte of the sealed frame is flipped after
  // sealing.
  auto sealed = e2ee::encrypt_frame(garbler.mls, 0, packets[0], header);
  ASSERT_TRUE(sealed.has_value());
  sealed->back() ^= 1;
  receive_audio_frame(*h.session, media::AudioFrame{80, 0, 0, 1, *sealed});
  // A frame that fails to decrypt leaves no stream behind.
  EXPECT_FALSE(h.session->audio_streams.contains(80));

  // Garbage Opus data decodes to nothing but still counts as speaking.
  speaker.deliver(*h.session, 1, packets[1]);
  // Stream 70 gets two frames, enough to start playout, but their contents decode to nothing.
  garbler.deliver(*h.session, 0, {0x03, 0x00});
  garbler.deliver(*h.session, 1, {0x03, 0x00});
  h.tick();
  const auto events = describe(h.drained());
  // Three events in all: audio for 42 from its second frame, and for 43 a speaking event with no
  // audio.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "audio 42 960"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "speaking 43 1"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "audio 43 960"), 0);
}

TEST(AudioPlayout, SilentSenderStopsSpeakingAfterTenTicksAndExpiresAfter500) {
  // In Off mode nothing is played, so only speaking events can appear.
  Harness h(AudioMode::Off);
  h.connect();
  RemoteSender speaker(kSpeakerLeaf, 55);
  speaker.deliver(*h.session, 0, {0x08, 1}, true);
  h.tick();
  EXPECT_EQ(describe(h.drained()), std::vector<std::string>{"speaking 42 1"});
  for (int i = 1; i <= 9; ++i) h.tick();
  EXPECT_TRUE(h.drained().empty());
  // This is the tenth tick without a packet after the one that carried it, and it ends the
  // speaking state.
  h.tick();
  EXPECT_EQ(describe(h.drained()), std::vector<std::string>{"speaking 42 0"});

  // Brings the ticks since the packet to 498, still short of expiry.
  for (int i = 11; i < 499; ++i) h.tick();
  EXPECT_TRUE(h.session->audio_streams.contains(55));
  speaker.deliver(*h.session, 1, {0x08, 2});  // an accepted packet restarts the count
  h.tick();
  // The new packet restarted the count, which stands at 1 after this tick.
  EXPECT_EQ(h.session->audio_streams.at(55).silent_ticks, 1u);
  // 498 more ticks bring the count to 499 and the stream remains. The next tick, the 500th silent
  // one, removes it.
  for (int i = 1; i < 499; ++i) h.tick();
  EXPECT_TRUE(h.session->audio_streams.contains(55));
  h.tick();
  EXPECT_FALSE(h.session->audio_streams.contains(55));
  // No event has been queued since speaking stopped, and that includes the expiry.
  EXPECT_TRUE(h.drained().empty());
}

TEST(AudioPlayout, LostFrameIsRebuiltFromFecOnlyForSilkOrHybridSingleFrames) {
  const auto packets = tone_packets(300, 12);
  // Packet 8 must be a single-frame packet of the SILK or hybrid configurations: the top TOC bit
  // and the two frame-count bits are clear.
  ASSERT_EQ(packets[8][0] & 0x83, 0);
  // The frame that was really sent, as a decoder that received everything plays it.
  auto reference = media::new_opus_decoder();
  ASSERT_TRUE(reference.has_value());
  std::vector<float> sent(960);
  // Decoding packets 0 to 7 leaves sent holding frame 7 as a receiver without loss plays it.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(reference->decode(packets[i], sent).has_value());

  struct Case {
    const char* name;
    std::optional<std::uint8_t> toc;  // replaces the first byte of packet 8
    bool expect_fec;
  };
  // 0x80 turns packet 8 into a CELT-only packet, and |0x01 declares two frames. In both cases the
  // test expects concealment instead of FEC for frame 7.
  const Case cases[] = {
      {"SILK single frame", std::nullopt, true},
      {"CELT-only", 0x80, false},
      {"two frames", static_cast<std::uint8_t>(packets[8][0] | 0x01), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(AudioMode::Pcm);
    h.connect();
    RemoteSender speaker(kSpeakerLeaf, 55);
    std::vector<std::vector<float>> played;
    for (std::uint16_t i = 0; i < 12; ++i) {
      if (i != 7) {  // packet 7 is lost on the way
        Bytes packet = packets[i];
        if (i == 8 && c.toc) packet[0] = *c.toc;
        speaker.deliver(*h.session, i, packet);
      }
      h.tick();
      for (auto& e : h.drained()) {
        if (auto* a = std::get_if<EngineEvent::Audio>(&e.value)) played.push_back(a->pcm);
      }
    }
    // Playout starts once two frames are buffered and then plays one frame per tick, so played[k]
    // is frame k. played[7] is whatever stood in for the lost frame.
    ASSERT_GE(played.size(), 8u);
    double error = 0;
    // Squared error between the played frame 7 and the sent one.
    for (std::size_t i = 0; i < 960; ++i) error += (played[7][i] - sent[i]) * (played[7][i] - sent[i]);
    // FEC lands within 1 % of the sent frame's energy; concealment is far off.
    if (c.expect_fec) {
      EXPECT_LT(error, 0.01 * test::energy(sent));
    } else {
      EXPECT_GT(error, 0.01 * test::energy(sent));
    }
  }
}

}  // namespace
}  // namespace zandrel::engine
