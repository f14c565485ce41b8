#pragma once
// The UDP link to the media relay: opened after a Ready event, fed into the main loop by a
// receive task.

#include "engine/asio_udp.h"

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace zandrel::engine {

struct VoiceSession;
class DatagramSender;

// The relay assignment of the current channel, from the last Ready event.
struct SfuAssignment {
  std::string address;  // "host:port" as the gateway sent it
  std::uint64_t channel = 0;
  std::array<std::uint8_t, 16> ticket{};
  std::uint32_t participant = 0;  // must come back in the relay's Accept
};

inline constexpr int RELAY_SOCKET_BUFFER = 4 * 1024 * 1024;

// Opens the link for the session's relay assignment: resolve, bind, connect, Hello, and up
// to 5 seconds for the Accept. Success stores the socket and the receive task and emits
// the watched streams and Connected; failure leaves the channel and emits leave_voice and
// a "failed" Disconnected. Does nothing without a relay assignment.
asio::awaitable<void> connect_relay(VoiceSession& session, DatagramSender& datagrams);

// Feeds every datagram of the connected socket into the datagram channel until a receive
// fails or the task is aborted. Shares the socket with the session.
asio::awaitable<void> udp_receive_task(std::shared_ptr<asio::ip::udp::socket> socket,
                                       DatagramSender datagrams);

// SO_RCVBUF and SO_SNDBUF to 4 MiB, one setsockopt each.
[[nodiscard]] std::error_code set_udp_recv_buffer(asio::ip::udp::socket& socket);
[[nodiscard]] std::error_code set_udp_send_buffer(asio::ip::udp::socket& socket);

}  // namespace zandrel::engine
