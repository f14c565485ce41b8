#pragma once
// The engine thread: one OS thread named "zandrel-voice" that drives the single-threaded
// io_context until the main loop returns.

#include <asio/io_context.hpp>
#include <expected>
#include <memory>
#include <string>

#include "engine/command_channel.h"
#include "engine/engine_handle.h"
#include "engine/voice_session.h"

namespace zandrel::engine {

inline constexpr char ENGINE_THREAD_NAME[] = "zandrel-voice";

// The runtime of one engine: a single-threaded scheduler with sockets and timers.
[[nodiscard]] std::expected<std::unique_ptr<asio::io_context>, std::string> make_runtime();

// Starts the engine thread with everything it owns. On failure (the operating system's
// text) everything handed over has been released.
[[nodiscard]] std::expected<EngineHandle, std::string> start_engine(
    std::unique_ptr<asio::io_context> runtime, VoiceSession session, CommandSender commands,
    CommandReceiver receiver);

// The body of the engine thread: runs the main loop to completion, then releases the
// session (closing the event channel) and the runtime.
void engine_thread_main(std::unique_ptr<asio::io_context> runtime, VoiceSession session,
                        CommandReceiver commands);

}  // namespace zandrel::engine
