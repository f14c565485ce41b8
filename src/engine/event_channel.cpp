/*
 * Implements a mutex-guarded queue that one sender and one receiver reach through a shared state.
 * Each end closes itself when destroyed or overwritten by a move, and closing marks its side dead
 * under the lock. The receiver waits on the condition variable until there is an event or the
 * sender has closed. The sender checks the receiver's flag before queuing, so events sent to a
 * closed receiver are dropped.
 */
#include "engine/event_channel.h"

namespace zandrel::engine {

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { close(); }

void EventSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  // Notifying all waiters wakes a receiver blocked in receive. It then sees sender_alive false and
  // reports Disconnected once the queue is empty.
  state_->ready.notify_all();
  state_.reset();
}

void EventSender::send(EngineEvent event) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return;  // `event` is released on return
    state_->queue.push_back(std::move(event));
  }
  state_->ready.notify_one();
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

void EventReceiver::close() {
  if (!state_) return;
  // Queued events are swapped out under the lock and destroyed when `discarded` leaves scope,
  // after the mutex is released.
  std::deque<EngineEvent> discarded;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    discarded.swap(state_->queue);
  }
  state_.reset();
}

EventReceiver::Received EventReceiver::receive(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!state_) return {Status::Disconnected, std::nullopt};
  std::unique_lock lock(state_->mutex);
  auto available = [this] { return !state_->queue.empty() || !state_->sender_alive; };
  if (deadline) {
    state_->ready.wait_until(lock, *deadline, available);
  } else {
    state_->ready.wait(lock, available);
  }
  if (!state_->queue.empty()) {
    Received received{Status::Event, std::move(state_->queue.front())};
    state_->queue.pop_front();
    return received;
  }
  // If the queue is empty while the sender is still alive, the wait can only have ended because
  // the deadline passed.
  return {state_->sender_alive ? Status::Timeout : Status::Disconnected, std::nullopt};
}

std::pair<EventSender, EventReceiver> make_event_channel() {
  auto state = std::make_shared<detail::EventChannelState>();
  return {EventSender(state), EventReceiver(state)};
}

}  // namespace zandrel::engine
