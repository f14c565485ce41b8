#pragma once
// FIFO of datagrams on a ring of slots. The room grows only through reserve(), so a sender
// that reserves for a whole frame at once appends its packets without further allocation.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zandrel::media {

class PacketRing {
 public:
  using Packet = std::vector<std::uint8_t>;

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return slots_.size(); }

  // The i-th packet from the front (i < size()).
  [[nodiscard]] Packet& operator[](std::size_t i) { return slots_[slot(i)]; }
  [[nodiscard]] const Packet& operator[](std::size_t i) const { return slots_[slot(i)]; }
  [[nodiscard]] Packet& front() { return (*this)[0]; }
  [[nodiscard]] Packet& back() { return (*this)[size_ - 1]; }

  // Makes room for `total` packets; growing at least doubles the room.
  void reserve(std::size_t total);
  // Appends behind the last packet, growing the room when it is full.
  void push_back(Packet packet);
  // Takes the oldest packet out (the ring must not be empty).
  [[nodiscard]] Packet pop_front();
  // Releases every packet; the room stays.
  void clear();

 private:
  [[nodiscard]] std::size_t slot(std::size_t i) const {
    const std::size_t at = head_ + i;
    return at < slots_.size() ? at : at - slots_.size();
  }

  std::vector<Packet> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zandrel::media
