#pragma once
// What unfinished video frames hold in memory. Every frame assembly carries a FrameCharge
// against a FrameMemory account (the engine keeps one for proven and one for unproven
// streams, and moves a stream's charges when it is proven), so each total stays right
// however the assembly ends (completed, dropped, expired with its stream, or cleared).

#include <cstddef>
#include <memory>
#include <utility>

namespace zandrel::media {

// Bookkeeping beside the payload bytes, rounded up: an assembly with its map node, and one
// stored fragment with its index entry and allocation.
inline constexpr std::size_t FRAME_ASSEMBLY_COST = 256;
inline constexpr std::size_t FRAGMENT_COST = 96;

struct FrameMemory {
  std::size_t used = 0;
};

// One assembly's share of a FrameMemory (or a bare count without one); given back on release.
class FrameCharge {
 public:
  FrameCharge() = default;
  explicit FrameCharge(std::shared_ptr<FrameMemory> memory) : memory_(std::move(memory)) {}
  FrameCharge(FrameCharge&& other) noexcept
      : memory_(std::move(other.memory_)), bytes_(std::exchange(other.bytes_, 0)) {}
  FrameCharge& operator=(FrameCharge&& other) noexcept {
    if (this != &other) {
      release();
      memory_ = std::move(other.memory_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  FrameCharge(const FrameCharge&) = delete;
  FrameCharge& operator=(const FrameCharge&) = delete;
  ~FrameCharge() { release(); }

  void add(std::size_t bytes) {
    bytes_ += bytes;
    if (memory_) memory_->used += bytes;
  }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

  // Charges the same bytes to `memory` instead.
  void move_to(std::shared_ptr<FrameMemory> memory) {
    const std::size_t bytes = bytes_;
    release();
    memory_ = std::move(memory);
    add(bytes);
  }

 private:
  void release() {
    if (memory_) memory_->used -= bytes_;
    bytes_ = 0;
  }

  std::shared_ptr<FrameMemory> memory_;
  std::size_t bytes_ = 0;
};

}  // namespace zandrel::media
