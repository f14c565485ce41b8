/*
 * Turns relay address text into one UDP endpoint. Numeric IPv4 or bracketed IPv6 text is parsed
 * without a lookup. Other text is split into host and port, and getaddrinfo runs on a std::jthread
 * that publishes its outcome into a shared Lookup under the mutex. The coroutine polls that Lookup
 * with a growing timer until done is set, joins the thread and maps the status to an endpoint,
 * nullopt or an IoError.
 */
#include "engine/relay_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace zandrel::engine {
namespace {

// Digits only, 0..65535; leading zeros allowed.
std::optional<unsigned short> parse_port(std::string_view text) {
  // The value is checked after each digit, so a long run of digits stops before it can overflow.
  // "00080" gives 80 and "65536" gives nothing.
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

// The outcome of one getaddrinfo call, handed from the lookup thread to the coroutine.
struct Lookup {
  // Owned through a shared_ptr by both the coroutine and the lookup thread. done is set last,
  // under the mutex, and the other fields are read only after the thread is joined.
  std::mutex mutex;
  bool done = false;
  int status = 0;       // getaddrinfo's result
  int error_number = 0;  // errno for EAI_SYSTEM
  std::optional<asio::ip::udp::endpoint> first;
};

void run_lookup(Lookup& lookup, const std::string& host, unsigned short port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // No service is passed here; the port is attached to the chosen address afterwards.
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  // errno is captured right after the call, before later calls can change it. It matters only when
  // status is EAI_SYSTEM.
  const int error_number = errno;
  std::optional<asio::ip::udp::endpoint> first;
  if (status == 0) {
    // Entries are taken in the resolver's order: the first IPv4 or IPv6 entry wins, and no such
    // entry leaves first empty.
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr,
                    bytes.size());
        first.emplace(asio::ip::address_v4(bytes), port);
        break;
      }
      if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        first.emplace(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
        break;
      }
    }
    ::freeaddrinfo(result);
  }
  std::lock_guard lock(lookup.mutex);
  lookup.status = status;
  lookup.error_number = error_number;
  lookup.first = first;
  lookup.done = true;
}

}  // namespace

std::optional<asio::ip::udp::endpoint> parse_numeric_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // Requires "]:" and at least one more character. For example, "[::1]:8080" gives host "::1"
    // and port text "8080".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    in6_addr addr{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return std::nullopt;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &addr, bytes.size());
    return asio::ip::udp::endpoint(asio::ip::address_v6(bytes), *port);
  }
  // The last ':' splits host from port, so unbracketed IPv6 such as "::1:80" leaves host "::1",
  // which AF_INET parsing refuses.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  in_addr addr{};
  // inet_pton takes only the strict dotted-decimal form, unlike inet_aton.
  if (!port || ::inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, bytes.size());
  return asio::ip::udp::endpoint(asio::ip::address_v4(bytes), *port);
}

std::expected<HostPort, IoError> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(IoError::message("invalid socket address"));
  }
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(IoError::message("invalid port value"));
  // The host is not checked here and may be empty, as for ":80".
  return HostPort{std::string(text.substr(0, colon)), *port};
}

asio::awaitable<std::expected<std::optional<asio::ip::udp::endpoint>, IoError>>
resolve_relay_address(std::string text) {
  if (auto numeric = parse_numeric_socket_address(text)) {
    co_return std::optional<asio::ip::udp::endpoint>(*numeric);
  }
  auto split = split_host_port(text);
  if (!split) co_return std::unexpected(split.error());

  // getaddrinfo blocks, so it runs on a thread of its own. The thread touches only the
  // shared result, never the io_context; the coroutine polls for it. If the engine stops
  // meanwhile, destroying this frame joins the thread, so no lookup outlives the engine.
  auto lookup = std::make_shared<Lookup>();
  std::jthread thread([lookup, host = std::move(split->host), port = split->port] {
    run_lookup(*lookup, host, port);
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto wait = std::chrono::microseconds(200);
  while (true) {
    {
      std::lock_guard lock(lookup->mutex);
      if (lookup->done) break;
    }
    timer.expires_after(wait);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Waits between polls run 200, 400, 800, 1600, 3200 and 6400 microseconds, then 10 ms each. A
    // timer error just leads to the next check.
    wait = std::min<std::chrono::microseconds>(wait * 2, std::chrono::milliseconds(10));
  }
  // Setting done is the thread's last step, so this join waits only for it to return. The join
  // also makes the fields written under the lock visible here.
  thread.join();

  if (lookup->status == EAI_SYSTEM) co_return std::unexpected(IoError::os(lookup->error_number));
  if (lookup->status != 0) {
    co_return std::unexpected(IoError::message(std::string("failed to lookup address information: ") +
                                               ::gai_strerror(lookup->status)));
  }
  // A successful lookup with no IPv4 or IPv6 entry yields nullopt.
  co_return lookup->first;
}

}  // namespace zandrel::engine
