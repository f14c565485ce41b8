// Cost of the audio path: one 20 ms tick with one outgoing frame and one remote sender, and
// one engine receiving and playing out 100 senders at 50 packets per second in pcm mode.

#include <benchmark/benchmark.h>

#include "engine/asio_udp.h"  // first of the Asio headers

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "e2ee/frame_encryption.h"
#include "e2ee/frame_keys.h"
#include "engine/audio_path.h"
#include "engine/event_channel.h"
#include "engine/voice_session.h"
#include "media/opus_encoder.h"

namespace zandrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every call uses the same base key (bytes 0, 1, 2, ...) and the same member map, where leaf n is
// named by the text of 1000 + n (leaf 2 is "1002"). So the engine and each sender derive matching
// frame keys and differ only in own_leaf.
e2ee::MlsSession member(std::uint32_t own_leaf, std::uint32_t group_size) {
  e2ee::MemberMap members;
  for (std::uint32_t leaf = 0; leaf < group_size; ++leaf) {
    const std::string id = std::to_string(1000 + leaf);
    members[leaf] = Bytes(id.begin(), id.end());
  }
  SecretBytes base_key(e2ee::BASE_KEY_LENGTH);
  for (std::size_t i = 0; i < base_key.size(); ++i) base_key[i] = static_cast<std::uint8_t>(i);
  auto keys = e2ee::assemble_frame_keys(std::move(base_key), std::move(members), 1, own_leaf);
  e2ee::MlsSession mls;
  mls.current_keys = std::move(*keys);
  return mls;
}

// `count` consecutive 20 ms packets of a tone, as the engine's encoder makes them.
std::vector<Bytes> tone_packets(double hz, int count) {
  // Each frame is 960 samples at 48 kHz, one 20 ms packet. t counts samples across frames so the
  // tone runs on without a jump: frame 1, sample 0 gives t = 960 / 48000 = 0.02 s.
  auto encoder = media::OpusEncoder::create(32000);
  std::vector<Bytes> packets;
  std::vector<float> frame(960);
  for (int f = 0; f < count; ++f) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const double t = static_cast<double>(static_cast<std::size_t>(f) * 960 + i) / 48000;
      frame[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * t));
    }
    Bytes out(1000);
    auto n = encoder->encode(frame, out);
    // A failed encode leaves an empty packet instead of stopping the benchmark.
    out.resize(n ? *n : 0);
    packets.push_back(std::move(out));
  }
  return packets;
}

// A remote member sending one stream of packets to the engine under test.
struct Sender {
  e2ee::MlsSession mls;
  std::uint32_t stream_id;
  std::vector<Bytes> packets;
  std::uint16_t sequence = 0;

  // The next datagram of this sender, protected as it would arrive from the relay.
  Bytes next_datagram() {
    std::array<std::uint8_t, AUDIO_HEADER_SIZE> header{};
    header[0] = 'C';
    store_be32(&header[1], stream_id);
    store_be16(&header[5], sequence);
    // The timestamp advances 960 samples per packet, so sequence 3 gives 2880. The payload below
    // is chosen from the same sequence value, read before the increment.
    store_be32(&header[7], std::uint32_t{sequence} * 960);
    // Packets are reused in a cycle, so with 50 packets the 51st datagram carries packet 0 again.
    const Bytes& opus = packets[sequence % packets.size()];
    ++sequence;
    auto sealed = e2ee::encrypt_frame(mls, 0, opus, header);
    Bytes datagram(AUDIO_HEADER_SIZE + sealed->size());
    std::copy(header.begin(), header.end(), datagram.begin());
    std::copy(sealed->begin(), sealed->end(), datagram.begin() + AUDIO_HEADER_SIZE);
    return datagram;
  }
};

void receive(VoiceSession& session, const Bytes& datagram) {
  auto parsed = media::parse_media_packet(datagram);
  // std::get throws if the datagram parses as anything but an audio frame, and the parse result is
  // dereferenced without a check.
  receive_audio_frame(session, std::get<media::AudioFrame>(*parsed));
}

// io is declared first because relay and the session's socket are built on it. relay is bound to
// loopback port 0, so the system picks a free port.
struct Engine {
  asio::io_context io;
  asio::ip::udp::socket relay{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  EventReceiver events;
  VoiceSession session;

  Engine(AudioMode mode, std::uint32_t group_size)
      : Engine(make_event_channel(), mode, group_size) {}

  // Empties what earlier iterations left behind, the datagrams the session sent to relay and the
  // queued events, so neither grows across iterations. Socket reading stops at the first error.
  void drain() {
    std::array<std::uint8_t, 1500> buffer{};
    asio::error_code error;
    while (relay.available(error) > 0 && !error) relay.receive(asio::buffer(buffer), 0, error);
    while (events.receive(std::chrono::steady_clock::now()).status ==
           EventReceiver::Status::Event) {
    }
  }

 private:
  // The event channel is made in one call and split here: the sender half goes into the session's
  // EventSink and the receiver half is kept for drain.
  Engine(std::pair<EventSender, EventReceiver> channel, AudioMode mode, std::uint32_t group_size)
      : events(std::move(channel.second)),
        session(new_voice_session(1000, VoiceSettings{32000, 2500000, 30, mode, VideoMode::Off},
                                  std::move(*media::OpusEncoder::create(32000)),
                                  EventSink(std::move(channel.first)))) {
    session.channel = 1;
    session.sfu_assignment = SfuAssignment{"127.0.0.1:1", 1, {}, 1};
    session.mls = member(0, group_size);
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    // Connecting to relay makes every datagram the session sends land on the local relay socket,
    // which drain then discards.
    socket->connect(relay.local_endpoint());
    session.socket = std::move(socket);
  }
};

void BM_AudioTickOneFrameOneSender(benchmark::State& state) {
  Engine engine(AudioMode::Pcm, 2);
  Sender sender{member(1, 2), 2, tone_packets(440, 50)};
  const Bytes outgoing = tone_packets(300, 1)[0];
  // One datagram is received before timing starts, so the timed loop never handles the sender's
  // first packet.
  receive(engine.session, sender.next_datagram());
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes datagram = sender.next_datagram();
    engine.drain();
    state.ResumeTiming();
    receive(engine.session, datagram);
    engine.session.opus_queue.push_back(outgoing);
    // The tick runs as a coroutine on io, and run returns once it finishes. restart is needed
    // because a run that has returned would otherwise return at once next time.
    asio::co_spawn(engine.io, audio_tick(engine.session), asio::detached);
    engine.io.run();
    engine.io.restart();
  }
}
BENCHMARK(BM_AudioTickOneFrameOneSender)->Unit(benchmark::kMicrosecond);

// One iteration is one 20 ms tick of a 100-sender call: 100 datagrams received and one
// playout; "core_percent" is the share of one core this takes in real time.
void BM_HundredSendersPcm(benchmark::State& state) {
  constexpr std::uint32_t kSenders = 100;
  // The engine is leaf 0 of 101 leaves and the senders are leaves 1 to 100, with stream ids 101 to
  // 200 and tones from 207 Hz to 900 Hz, each cycling 25 packets.
  Engine engine(AudioMode::Pcm, kSenders + 1);
  std::vector<Sender> senders;
  for (std::uint32_t i = 1; i <= kSenders; ++i) {
    senders.push_back(Sender{member(i, kSenders + 1), 100 + i, tone_packets(200 + 7 * i, 25)});
  }
  std::vector<Bytes> tick_datagrams(kSenders);
  std::chrono::steady_clock::duration busy{};
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint32_t i = 0; i < kSenders; ++i) tick_datagrams[i] = senders[i].next_datagram();
    engine.drain();
    state.ResumeTiming();
    // busy uses its own clock over the timed part only, so core_percent leaves out building and
    // draining.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& datagram : tick_datagrams) receive(engine.session, datagram);
    play_out_audio(engine.session);
    busy += std::chrono::steady_clock::now() - start;
  }
  // Each iteration stands for 20 ms of call, so 1000 iterations are 20 s, and a busy total of 0.5
  // s reports 2.5 percent.
  const double ticks_of_real_time = static_cast<double>(state.iterations()) * 0.020;
  state.counters["core_percent"] =
      100.0 * std::chrono::duration<double>(busy).count() / ticks_of_real_time;
}
BENCHMARK(BM_HundredSendersPcm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zandrel::engine
