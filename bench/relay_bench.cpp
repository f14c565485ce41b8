// The relay link: how long a Ready event takes to become "connected" on loopback, and how
// many engines one process runs in one call, all connected and sending keepalives.
#include "engine/asio_udp.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "engine/command_handling.h"
#include "engine/datagram_channel.h"
#include "engine/engine_thread.h"
#include "engine/event_channel.h"
#include "engine/voice_session.h"
#include "media/media_packet.h"

namespace {

using namespace zandrel::engine;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t CHANNEL = 5;

// Answers every Hello with an Accept for the participant id in the ticket's first four
// bytes, and every Keepalive with its reply; counts keepalives per participant.
class LoopbackRelay {
 public:
  LoopbackRelay() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const timeval tick{0, 50'000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackRelay() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  std::map<std::uint32_t, int> keepalives() {
    std::lock_guard lock(mutex_);
    return keepalives_;
  }

 private:
  // Plain system calls: the receive time-out lets the thread notice `stop_`.
  void run() {
    std::vector<std::uint8_t> buffer(2048);
    std::map<std::vector<std::uint8_t>, std::uint32_t> participants;  // by peer address
    const int fd = socket_.native_handle();
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 0) continue;
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&from);
      std::vector<std::uint8_t> peer(raw, raw + from_length);
      auto reply = [&](const std::uint8_t* data, std::size_t size) {
        ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&from), from_length);
      };
      if (buffer[0] == 'A' && n >= 17) {
        const std::uint32_t participant = zandrel::load_be32(buffer.data() + 1);
        participants[peer] = participant;
        const auto accept = zandrel::media::encode_media_packet(zandrel::media::Accept{participant});
        reply(accept.data(), accept.size());
      } else if (buffer[0] == 'D' && n >= 13 && participants.contains(peer)) {
        {
          std::lock_guard lock(mutex_);
          ++keepalives_[participants[peer]];
        }
        buffer[0] = 'E';
        reply(buffer.data(), 13);
      }
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::map<std::uint32_t, int> keepalives_;
  std::thread thread_;
};

VoiceEvent::Ready ready_event(const std::string& address, std::uint32_t participant,
                              bool create_group) {
  std::vector<std::uint8_t> ticket(16, 0);
  zandrel::store_be32(ticket.data(), participant);
  return VoiceEvent::Ready{CHANNEL, address, std::move(ticket), participant, create_group};
}

// Wall time of one HandleEvent command with a Ready event, in the engine's own io_context,
// until its "connected" event: identity and key package (or group creation), address,
// socket, Hello and the relay's Accept.
void ReadyToConnected(benchmark::State& state) {
  const bool create_group = state.range(0) != 0;
  LoopbackRelay relay;
  asio::io_context io;
  auto [sender, receiver] = make_event_channel();
  auto session = new_voice_session(42, VoiceSettings{}, *zandrel::media::OpusEncoder::create(32000),
                                   EventSink(std::move(sender)));
  auto datagrams = make_datagram_channel({});
  std::size_t failures = 0;
  for (auto _ : state) {
    disconnect_media(session);
    reset_voice_session(session);
    io.restart();
    io.poll();  // lets the aborted receive task finish
    io.restart();
    session.channel = CHANNEL;
    while (receiver.receive(Clock::now()).status == EventReceiver::Status::Event) {
    }

    const auto start = Clock::now();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EngineCommand command =
              EngineCommand::HandleEvent{ready_event(relay.address(), 7, create_group)};
          co_await handle_command(session, datagrams.sender, std::move(command));
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!session.socket) ++failures;
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(ReadyToConnected)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// N full engines (each its own thread) form one call as a gateway would route it: the
// first founds the group, every other one publishes a key package that the founder adds.
// Reports the seconds until all are connected and in the group, how many then send
// keepalives within 2.5 s, and the process's CPU share while the call idles.
void EnginesInOneCall(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    LoopbackRelay relay;
    std::vector<EngineHandle> engines;
    std::vector<EventReceiver> events;
    for (std::size_t i = 0; i < count; ++i) {
      auto [event_sender, event_receiver] = make_event_channel();
      auto [command_sender, command_receiver] = make_command_channel();
      auto session = new_voice_session(1000 + i, VoiceSettings{},
                                       *zandrel::media::OpusEncoder::create(32000),
                                       EventSink(std::move(event_sender)));
      engines.push_back(*start_engine(*make_runtime(), std::move(session),
                                      std::move(command_sender), std::move(command_receiver)));
      events.push_back(std::move(event_receiver));
    }

    const auto start = Clock::now();
    std::vector<std::size_t> members;
    std::size_t connected = 0, failed = 0, welcomed = 0;
    auto send = [&](std::size_t i, VoiceEvent event) {
      (void)engines[i].commands.send(EngineCommand::HandleEvent{std::move(event)});
    };
    // Routes one engine's events; true when something happened.
    auto pump = [&](std::size_t i) {
      auto got = events[i].receive(Clock::now());
      if (got.status != EventReceiver::Status::Event) return false;
      auto& value = got.event->value;
      if (std::holds_alternative<EngineEvent::Connected>(value)) ++connected;
      if (std::holds_alternative<EngineEvent::Disconnected>(value)) ++failed;
      const auto* sent = std::get_if<EngineEvent::Send>(&value);
      if (sent == nullptr) return true;
      const auto& message = sent->message.value;
      if (std::holds_alternative<GatewayMessage::JoinVoice>(message)) {
        send(i, ready_event(relay.address(), static_cast<std::uint32_t>(i + 1), i == 0));
        if (i == 0) members.push_back(0);
      } else if (const auto* kp = std::get_if<GatewayMessage::VoiceKeyPackage>(&message)) {
        send(0, VoiceEvent::AddMember{CHANNEL, 1000 + i, kp->key_package});
      } else if (const auto* commit = std::get_if<GatewayMessage::VoiceCommit>(&message)) {
        const std::size_t newcomer = commit->welcome->user - 1000;
        for (const std::size_t m : members) {
          if (m != i) send(m, VoiceEvent::Commit{CHANNEL, 1000 + i, commit->commit});
        }
        send(newcomer, VoiceEvent::Welcome{CHANNEL, commit->welcome->welcome});
        members.push_back(newcomer);
        ++welcomed;
      }
      return true;
    };

    (void)engines[0].commands.send(EngineCommand::Join{CHANNEL, false, false});
    while (connected == 0 && failed == 0) {
      if (!pump(0)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::size_t i = 1; i < count; ++i) {
      (void)engines[i].commands.send(EngineCommand::Join{CHANNEL, false, false});
    }
    const auto give_up = start + std::chrono::seconds(120);
    while ((connected + failed < count || welcomed + 1 < count) && Clock::now() < give_up) {
      bool any = false;
      for (std::size_t i = 0; i < count; ++i) any = pump(i) || any;
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double formed = std::chrono::duration<double>(Clock::now() - start).count();

    // Let the last commits settle, then watch the keepalives of an idle call.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (std::size_t i = 0; i < count; ++i) {
      while (pump(i)) {
      }
    }
    const auto before = relay.keepalives();
    const double cpu_before = process_cpu_seconds();
    const auto window_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double wall = std::chrono::duration<double>(Clock::now() - window_start).count();
    const double cpu = process_cpu_seconds() - cpu_before;
    const auto after = relay.keepalives();
    std::size_t keeping_alive = 0;
    for (const auto& [participant, n] : after) {
      const auto it = before.find(participant);
      if (n > (it == before.end() ? 0 : it->second)) ++keeping_alive;
    }
    for (std::size_t i = 0; i < count; ++i) {
      while (pump(i)) {
      }
    }

    state.SetIterationTime(formed);
    state.counters["connected"] = static_cast<double>(connected);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["in_group"] = static_cast<double>(members.size());
    state.counters["keepalive_senders"] = static_cast<double>(keeping_alive);
    state.counters["idle_cpu_percent_of_core"] = 100.0 * cpu / wall;
    engines.clear();  // shuts every engine down
  }
}
BENCHMARK(EnginesInOneCall)
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
