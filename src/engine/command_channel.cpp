/*
 * Implements both ends of the command channel over one shared state guarded by its mutex: sends
 * append to the deque, polls pop from its front, and the armed flag together with the installed
 * waker turns the next send or sender release into a single wake-up. Each end's close marks its
 * side dead under the lock and drops its reference, so the shared state lives until both ends are
 * gone.
 */
#include "engine/command_channel.h"

namespace zandrel::engine {
namespace {

void wake_locked(detail::CommandChannelState& state) {
  if (state.armed && state.waker) {
    // Cleared before the call, so one arming yields one wake-up; a second send before the receiver
    // arms again does not call the waker.
    state.armed = false;
    state.waker();
  }
}

}  // namespace

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandSender::~CommandSender() { close(); }

void CommandSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    wake_locked(*state_);
  }
  state_.reset();
}

bool CommandSender::send(EngineCommand command) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;  // `command` is released on return
  state_->queue.push_back(std::move(command));
  wake_locked(*state_);
  return true;
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { close(); }

void CommandReceiver::close() {
  if (!state_) return;
  // The queued commands and the waker are swapped out under the lock and destroyed only when close
  // returns, after the mutex is released, so their destructors never run with it held.
  std::deque<EngineCommand> released;
  std::move_only_function<void()> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->armed = false;
    released.swap(state_->queue);
    waker.swap(state_->waker);
  }
  state_.reset();
}

CommandReceiver::Polled CommandReceiver::poll() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    Polled polled{Status::Command, std::move(state_->queue.front())};
    state_->queue.pop_front();
    return polled;
  }
  return {state_->sender_alive ? Status::Empty : Status::Closed, std::nullopt};
}

void CommandReceiver::set_waker(std::move_only_function<void()> waker) {
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

bool CommandReceiver::arm() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty() || !state_->sender_alive) return false;
  state_->armed = true;
  return true;
}

void CommandReceiver::disarm() {
  std::lock_guard lock(state_->mutex);
  state_->armed = false;
}

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  auto state = std::make_shared<detail::CommandChannelState>();
  return {CommandSender(state), CommandReceiver(state)};
}

}  // namespace zandrel::engine
