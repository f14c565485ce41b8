#include "engine/datagram_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zandrel::engine {
namespace {

// A main loop that falls behind loses what arrives beyond the bound, not its memory; what
// was queued comes out whole and in order, and the queue takes datagrams again once drained.
TEST(DatagramChannel, DropsNewDatagramsBeyondTheBound) {
  int wakes = 0;
  auto channel = make_datagram_channel([&] { ++wakes; });
  for (std::uint32_t i = 0; i < MAX_QUEUED_DATAGRAMS + 100; ++i) {
    const std::vector<std::uint8_t> datagram = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x47};
    channel.sender.send(datagram);
  }
  EXPECT_EQ(wakes, static_cast<int>(MAX_QUEUED_DATAGRAMS));
  for (std::uint32_t i = 0; i < MAX_QUEUED_DATAGRAMS; ++i) {
    auto datagram = channel.receiver.try_receive();
    ASSERT_TRUE(datagram);
    ASSERT_EQ(*datagram, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x47}));
  }
  EXPECT_FALSE(channel.receiver.try_receive());

  channel.sender.send(std::vector<std::uint8_t>{1});
  EXPECT_EQ(channel.receiver.try_receive(), (std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace zandrel::engine
