#pragma once
// An opened media frame and who sent it.

#include <cstdint>
#include <vector>

namespace zandrel::e2ee {

struct DecryptedFrame {
  std::vector<std::uint8_t> identity;  // the sender's credential identity (decimal user id)
  std::vector<std::uint8_t> payload;
  std::uint64_t epoch = 0;  // full epoch of the keys that opened the frame
  std::uint64_t counter = 0;
  std::uint64_t context_id = 0;  // not checked here
  std::uint32_t sender_index = 0;
};

}  // namespace zandrel::e2ee
