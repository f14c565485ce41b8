#pragma once
// A handle to a task spawned on the engine's io_context that can be aborted: the task
// stops at its next suspension point.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>

namespace zandrel::engine {

class TaskHandle {
 public:
  // Engine thread only.
  void abort() {
    if (signal_) signal_->emit(asio::cancellation_type::terminal);
  }

  friend TaskHandle spawn_task(const asio::any_io_executor& executor,
                               asio::awaitable<void> task);

 private:
  explicit TaskHandle(std::shared_ptr<asio::cancellation_signal> signal)
      : signal_(std::move(signal)) {}
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Starts `task` on `executor`. Its failure, if any, is discarded.
inline TaskHandle spawn_task(const asio::any_io_executor& executor,
                             asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(),
                                              [signal](const std::exception_ptr&) {}));
  return TaskHandle(std::move(signal));
}

}  // namespace zandrel::engine
