#include "engine/engine_thread.h"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <exception>
#include <system_error>

#include "engine/engine_main.h"

namespace zandrel::engine {

std::expected<std::unique_ptr<asio::io_context>, std::string> make_runtime() {
  try {
    return std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
}

void engine_thread_main(std::unique_ptr<asio::io_context> runtime, VoiceSession session,
                        CommandReceiver commands) {
  try {
    asio::co_spawn(*runtime, engine_main(std::move(session), std::move(commands)),
                   [&runtime](const std::exception_ptr&) { runtime->stop(); });
    runtime->run();
  } catch (...) {
    // An internal failure ends the engine; Python learns of it from the closed channels.
  }
  // Destroying the runtime destroys the main loop's frame if it is still suspended (and
  // with it the session), stops any task left on it and joins the resolver's thread.
  runtime.reset();
}

std::expected<EngineHandle, std::string> start_engine(std::unique_ptr<asio::io_context> runtime,
                                                      VoiceSession session,
                                                      CommandSender commands,
                                                      CommandReceiver receiver) {
  try {
    std::thread thread([runtime = std::move(runtime), session = std::move(session),
                        receiver = std::move(receiver)]() mutable {
      engine_thread_main(std::move(runtime), std::move(session), std::move(receiver));
    });
    // Named from here rather than from inside, so the name is in place when we return.
    pthread_setname_np(thread.native_handle(), ENGINE_THREAD_NAME);
    return EngineHandle(std::move(commands), std::move(thread));
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
}

}  // namespace zandrel::engine
