// Placeholder until the relay connection is built; its owner replaces the whole file.
#include "engine/relay_connection.h"

namespace zandrel::engine {

asio::awaitable<void> connect_relay(VoiceSession&, DatagramSender&) { co_return; }

}  // namespace zandrel::engine
