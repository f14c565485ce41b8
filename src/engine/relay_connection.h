#pragma once
// Placeholder until the relay connection is built; its owner replaces the whole file.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace zandrel::engine {

struct VoiceSession;
class DatagramSender;

struct SfuAssignment {
  std::string address;
  std::uint64_t channel = 0;
  std::array<std::uint8_t, 16> ticket{};
  std::uint32_t participant = 0;
};

asio::awaitable<void> connect_relay(VoiceSession& session, DatagramSender& datagrams);

}  // namespace zandrel::engine
