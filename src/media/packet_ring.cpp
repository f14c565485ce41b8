/*
 * slot() maps logical index i to head_ + i, wrapped at most once. reserve() moves the packets in
 * order into a larger vector and resets head_ to 0. pop_front() and clear() reset the slots they
 * empty so that those buffers are released.
 */
#include "media/packet_ring.h"

#include <algorithm>
#include <utility>

namespace zandrel::media {

void PacketRing::reserve(std::size_t total) {
  if (total <= slots_.size()) return;
  // With 4 slots, reserve(5) grows the room to max(5, 8) = 8.
  std::vector<Packet> grown(std::max(total, 2 * slots_.size()));
  for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move((*this)[i]);
  slots_ = std::move(grown);
  head_ = 0;
}

void PacketRing::push_back(Packet packet) {
  if (size_ == slots_.size()) reserve(size_ + 1);
  slots_[slot(size_)] = std::move(packet);
  ++size_;
}

PacketRing::Packet PacketRing::pop_front() {
  Packet packet = std::move(slots_[head_]);
  slots_[head_] = Packet();
  head_ = slot(1);
  --size_;
  return packet;
}

void PacketRing::clear() {
  for (std::size_t i = 0; i < size_; ++i) (*this)[i] = Packet();
  head_ = 0;
  size_ = 0;
}

}  // namespace zandrel::media
