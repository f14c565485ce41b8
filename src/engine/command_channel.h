#pragma once
// The unbounded FIFO that carries commands from Python threads to the engine thread. The
// engine side never blocks: it polls, and when it wants to sleep it arms a wake-up that the
// next send (or the sender's release) fires.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/engine_command.h"

namespace zandrel::engine {

namespace detail {
struct CommandChannelState {
  std::mutex mutex;
  std::deque<EngineCommand> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool armed = false;
  // Called with `mutex` held, on the sending thread, when the receiver is armed.
  std::move_only_function<void()> waker;
};
}  // namespace detail

// Returned by a send that could not be delivered because the engine has ended; the command
// has been released.
struct EngineEnded {};

class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<detail::CommandChannelState> state)
      : state_(std::move(state)) {}
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&& other) noexcept;
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender();

  // Queues the command without blocking. Fails only when the receiving end is gone.
  [[nodiscard]] bool send(EngineCommand command) const;

 private:
  void close();
  std::shared_ptr<detail::CommandChannelState> state_;
};

class CommandReceiver {
 public:
  enum class Status { Empty, Command, Closed };
  struct Polled {
    Status status;
    std::optional<EngineCommand> command;  // set only with Status::Command
  };

  explicit CommandReceiver(std::shared_ptr<detail::CommandChannelState> state)
      : state_(std::move(state)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&& other) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  // Releases the queued commands; later sends fail.
  ~CommandReceiver();

  // Takes the next command without waiting. Closed once the sender is gone and the queue
  // is drained.
  [[nodiscard]] Polled poll();

  // Installs the function that wakes the receiving side; it must be safe to call from any
  // thread while this receiver lives.
  void set_waker(std::move_only_function<void()> waker);

  // Asks for one wake-up on the next send or on the sender's release. Returns false (and
  // arms nothing) when a command or the end of the channel is already waiting.
  [[nodiscard]] bool arm();
  void disarm();

 private:
  void close();
  std::shared_ptr<detail::CommandChannelState> state_;
};

[[nodiscard]] std::pair<CommandSender, CommandReceiver> make_command_channel();

}  // namespace zandrel::engine
