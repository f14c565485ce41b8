#pragma once
// A voice session wired to a real event channel, and a way to run engine coroutines to
// completion in a test.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/datagram_channel.h"
#include "engine/event_channel.h"
#include "engine/voice_session.h"

namespace zandrel::engine::testing {

struct SessionFixture {
  SessionFixture() : SessionFixture(make_event_channel()) {}

  // Every event queued so far, in order.
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> events;
    for (;;) {
      auto received = events_in.receive(std::chrono::steady_clock::now());
      if (received.status != EventReceiver::Status::Event) return events;
      events.push_back(std::move(*received.event));
    }
  }

  template <class Awaitable>
  void run(Awaitable awaitable) {
    asio::io_context io;
    asio::co_spawn(io, std::move(awaitable), asio::detached);
    io.run();
  }

  asio::io_context socket_io;  // for sockets a test puts into the session; outlives it
  EventReceiver events_in;
  VoiceSession session;
  DatagramChannel datagrams = make_datagram_channel(nullptr);

 private:
  explicit SessionFixture(std::pair<EventSender, EventReceiver> channel)
      : events_in(std::move(channel.second)),
        session(new_voice_session(7001, VoiceSettings{}, *media::OpusEncoder::create(32000),
                                  EventSink(std::move(channel.first)))) {}
};

// The JSON of a Send event, or "" for any other event.
inline std::string sent_json(const EngineEvent& event) {
  const auto* send = std::get_if<EngineEvent::Send>(&event.value);
  return send ? gateway_message_to_json(send->message) : std::string();
}

}  // namespace zandrel::engine::testing
