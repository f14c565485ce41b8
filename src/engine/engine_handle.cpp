/*
 * Stops the engine from the Python side and forwards pushed samples into its command channel.
 */
#include "engine/engine_handle.h"

namespace zandrel::engine {

EngineHandle::~EngineHandle() { shutdown_engine(*this); }

void shutdown_engine(EngineHandle& handle) {
  // A failed send means the engine already ended; its thread is still joined.
  static_cast<void>(handle.commands.send(EngineCommand::Shutdown{}));
  auto thread = std::exchange(handle.thread, std::nullopt);
  if (thread && thread->joinable()) thread->join();
}

bool send_push_audio(const CommandSender& commands, std::vector<float> pcm) {
  return commands.send(EngineCommand::PushAudio{std::move(pcm)});
}

}  // namespace zandrel::engine
