#pragma once
// Turning the relay address text of a Ready event ("host:port") into one UDP endpoint.

#include "engine/asio_udp.h"

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/io_error.h"

namespace zandrel::engine {

// A numeric socket address: dotted-decimal IPv4 and a port, or a bracketed IPv6 address
// and a port. Anything else (a host name, a missing port) gives nothing.
[[nodiscard]] std::optional<asio::ip::udp::endpoint> parse_numeric_socket_address(
    std::string_view text);

// Host and port of a text split at its last ':'. Fails with "invalid socket address"
// when there is no ':' and "invalid port value" when the port is not a number 0..65535.
struct HostPort {
  std::string host;
  unsigned short port = 0;
};
[[nodiscard]] std::expected<HostPort, IoError> split_host_port(std::string_view text);

// Resolves the relay address: numeric addresses at once, host names with the system
// resolver on a thread of their own while the caller's coroutine waits. The first address
// of the result is used; an empty result gives nullopt. Resolver failures read
// "failed to lookup address information: " and the resolver's text.
[[nodiscard]] asio::awaitable<std::expected<std::optional<asio::ip::udp::endpoint>, IoError>>
resolve_relay_address(std::string text);

}  // namespace zandrel::engine
