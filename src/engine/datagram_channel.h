#pragma once
// The channel that carries received UDP datagrams from the relay's receive task to the main
// loop. Both ends live on the engine thread; the main loop keeps one sender for its whole
// run, so the channel never closes. Bounded: while the main loop falls behind, what arrives
// beyond MAX_QUEUED_DATAGRAMS is dropped, as a full socket buffer would drop it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::engine {

// A burst of a few thousand datagrams fits; the socket buffer holds about as many again.
inline constexpr std::size_t MAX_QUEUED_DATAGRAMS = 4096;

namespace detail {
struct DatagramQueue {
  std::deque<std::vector<std::uint8_t>> items;
  std::function<void()> on_send;  // wakes the main loop
};
}  // namespace detail

// Copyable: every copy feeds the same queue. Engine thread only.
class DatagramSender {
 public:
  explicit DatagramSender(std::shared_ptr<detail::DatagramQueue> queue)
      : queue_(std::move(queue)) {}

  // Copies the datagram into the queue, or drops it when the queue is full.
  void send(std::span<const std::uint8_t> datagram) const {
    if (queue_->items.size() >= MAX_QUEUED_DATAGRAMS) return;
    queue_->items.emplace_back(datagram.begin(), datagram.end());
    if (queue_->on_send) queue_->on_send();
  }

 private:
  std::shared_ptr<detail::DatagramQueue> queue_;
};

class DatagramReceiver {
 public:
  explicit DatagramReceiver(std::shared_ptr<detail::DatagramQueue> queue)
      : queue_(std::move(queue)) {}

  [[nodiscard]] std::optional<std::vector<std::uint8_t>> try_receive() {
    if (queue_->items.empty()) return std::nullopt;
    auto datagram = std::move(queue_->items.front());
    queue_->items.pop_front();
    return datagram;
  }

 private:
  std::shared_ptr<detail::DatagramQueue> queue_;
};

struct DatagramChannel {
  DatagramSender sender;
  DatagramReceiver receiver;
};

[[nodiscard]] inline DatagramChannel make_datagram_channel(std::function<void()> on_send) {
  auto queue = std::make_shared<detail::DatagramQueue>();
  queue->on_send = std::move(on_send);
  return {DatagramSender(queue), DatagramReceiver(queue)};
}

}  // namespace zandrel::engine
