/*
 * Opens the UDP link to the media relay and pumps its datagrams. connect_relay copies the relay
 * assignment and awaits open_link. open_link resolves the address, opens a socket of the matching
 * family, connects, sends a Hello carrying the ticket and waits up to ACCEPT_TIMEOUT for an Accept
 * naming the same participant. A failed link tears down the session's voice state and emits leave
 * and Disconnected events. A working socket is shared between the session and udp_receive_task,
 * which forwards each datagram to the DatagramSender until a receive fails.
 */
#include "engine/relay_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <expected>
#include <utility>
#include <vector>

#include "engine/command_handling.h"
#include "engine/datagram_channel.h"
#include "engine/relay_address.h"
#include "engine/task_handle.h"
#include "engine/video_send.h"
#include "engine/voice_error.h"
#include "engine/voice_session.h"
#include "media/media_packet.h"

namespace zandrel::engine {
namespace {

using asio::ip::udp;
constexpr auto ACCEPT_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t ANSWER_BUFFER = 64;
constexpr std::size_t RECEIVE_BUFFER = 2048;

std::error_code set_buffer(udp::socket& socket, int option) {
  const int size = RELAY_SOCKET_BUFFER;
  // Both options request RELAY_SOCKET_BUFFER. A failure comes back as errno in a system
  // error_code.
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, option, &size, sizeof size) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

// A UDP socket of the relay's address family, bound to the wildcard address and a port of
// the system's choosing, non-blocking and close-on-exec, registered with the io_context.
std::expected<udp::socket, IoError> open_socket(const asio::any_io_executor& executor,
                                                const udp::endpoint& relay) {
  const udp protocol = relay.address().is_v6() ? udp::v6() : udp::v4();
  // The family follows the relay's address, so the later connect matches it. Non-blocking and
  // close-on-exec are set at creation.
  const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  udp::socket socket(executor);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  // assign did not take the descriptor on failure, so it is closed here. After a successful assign
  // the socket object owns it, which is why the bind failure below closes nothing itself.
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError::from(ec));
  }
  // Port 0 lets the system choose the local port on the wildcard address.
  socket.bind(udp::endpoint(protocol, 0), ec);
  if (ec) return std::unexpected(IoError::from(ec));
  return socket;
}

// Resolves the address, opens and connects a socket and presents the ticket; the socket
// comes back once the relay has accepted the ticket for our participant id.
asio::awaitable<std::expected<udp::socket, VoiceError>> open_link(
    const SfuAssignment& assignment) {
  auto resolved = co_await resolve_relay_address(assignment.address);
  if (!resolved) co_return std::unexpected(VoiceError::sfu(resolved.error()));
  // A name that resolved to no usable address counts as a bad relay answer, not an I/O error.
  if (!resolved->has_value()) co_return std::unexpected(VoiceError::unexpected_sfu_answer());
  const udp::endpoint relay = **resolved;

  const auto executor = co_await asio::this_coro::executor;
  auto opened = open_socket(executor, relay);
  if (!opened) co_return std::unexpected(VoiceError::sfu(opened.error()));
  udp::socket socket = std::move(*opened);

  // The link works with whatever sizes the system grants.
  (void)set_udp_recv_buffer(socket);
  (void)set_udp_send_buffer(socket);

  // A UDP connect completes at once; the asynchronous form keeps the blocking path out.
  auto [connect_error] =
      co_await socket.async_connect(relay, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(VoiceError::sfu(connect_error));

  const auto hello = media::encode_media_packet(media::Hello{assignment.ticket});
  auto [send_error, sent] =
      co_await socket.async_send(asio::buffer(hello), asio::experimental::as_tuple(asio::use_awaitable));
  (void)sent;
  if (send_error) co_return std::unexpected(VoiceError::sfu(send_error));

  using namespace asio::experimental::awaitable_operators;
  std::array<std::uint8_t, ANSWER_BUFFER> answer{};
  asio::steady_timer deadline(executor, std::chrono::steady_clock::now() + ACCEPT_TIMEOUT);
  // The || operator completes with whichever operation finishes first and cancels the other. Index
  // 1 means the deadline won, which is reported like a wrong answer.
  auto first = co_await (
      socket.async_receive(asio::buffer(answer), asio::experimental::as_tuple(asio::use_awaitable)) ||
      deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::unexpected(VoiceError::unexpected_sfu_answer());
  auto [receive_error, received] = std::get<0>(first);
  if (receive_error) co_return std::unexpected(VoiceError::sfu(receive_error));

  // Only this first datagram counts.
  const auto packet = media::parse_media_packet(std::span(answer.data(), received));
  const auto* accept = packet ? std::get_if<media::Accept>(&*packet) : nullptr;
  // An unparsable datagram, any packet that is not an Accept, and an Accept for another
  // participant all fail the link.
  if (accept == nullptr || accept->participant != assignment.participant) {
    co_return std::unexpected(VoiceError::unexpected_sfu_answer());
  }
  co_return std::move(socket);
}

}  // namespace

std::error_code set_udp_recv_buffer(udp::socket& socket) { return set_buffer(socket, SO_RCVBUF); }
std::error_code set_udp_send_buffer(udp::socket& socket) { return set_buffer(socket, SO_SNDBUF); }

asio::awaitable<void> connect_relay(VoiceSession& session, DatagramSender& datagrams) {
  if (!session.sfu_assignment) co_return;
  // A copy taken before the session is changed below; the channel in the emitted events comes from
  // it.
  const SfuAssignment assignment = *session.sfu_assignment;

  auto link = co_await open_link(assignment);
  if (!link) {
    reset_voice_session(session);
    session.self_stream = false;
    session.self_video = false;
    disconnect_media(session);
    emit(session, EngineEvent::Send{GatewayMessage::LeaveVoice{}});
    emit(session, EngineEvent::Disconnected{assignment.channel,
                                            DisconnectReason::Failed{link.error().display()}});
    co_return;
  }

  auto socket = std::make_shared<udp::socket>(std::move(*link));
  // The receive task gets its own copy of the shared_ptr here, before the next line moves the
  // original into the session. Reversing the two would hand the task an empty pointer.
  session.receive_task =
      spawn_task(co_await asio::this_coro::executor, udp_receive_task(socket, datagrams));
  session.socket = std::move(socket);
  sync_video_senders(session);
  // Each watched stream is announced again through the gateway before Connected is emitted.
  for (const auto& [user, source] : session.watched_streams) {
    emit(session, EngineEvent::Send{GatewayMessage::WatchVideo{user, source, true}});
  }
  emit(session, EngineEvent::Connected{assignment.channel});
}

asio::awaitable<void> udp_receive_task(std::shared_ptr<udp::socket> socket,
                                       DatagramSender datagrams) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER, 0);
  while (true) {
    auto [ec, n] =
        co_await socket->async_receive(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;  // ends silently; the session keeps sending on the socket
    // Only the n bytes received are passed on, and the same buffer is reused for the next
    // datagram.
    datagrams.send(std::span(buffer.data(), n));
  }
}

}  // namespace zandrel::engine
