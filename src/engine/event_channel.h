#pragma once
// The unbounded FIFO that carries engine events to Python. One sending end (inside the
// EventSink, on the engine thread) and one receiving end (kept by the Python object, read
// with a deadline from any thread).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/engine_event.h"

namespace zandrel::engine {

namespace detail {
struct EventChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<EngineEvent> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::EventChannelState> state)
      : state_(std::move(state)) {}
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&& other) noexcept;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender();

  // Queues the event; when the receiver is gone the event is dropped. Never blocks.
  void send(EngineEvent event) const;

 private:
  void close();
  std::shared_ptr<detail::EventChannelState> state_;
};

class EventReceiver {
 public:
  enum class Status { Event, Timeout, Disconnected };
  struct Received {
    Status status;
    std::optional<EngineEvent> event;  // set only with Status::Event
  };

  explicit EventReceiver(std::shared_ptr<detail::EventChannelState> state)
      : state_(std::move(state)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  // Discards every event still queued.
  ~EventReceiver();

  // Waits until an event is queued, the deadline passes or the sender is gone and the
  // queue is empty. A queued event is returned even when the deadline has already passed.
  // Without a deadline it waits as long as it takes.
  [[nodiscard]] Received receive(
      std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  void close();
  std::shared_ptr<detail::EventChannelState> state_;
};

[[nodiscard]] std::pair<EventSender, EventReceiver> make_event_channel();

}  // namespace zandrel::engine
