#pragma once
// What the Python object keeps of its engine: the command sender and the thread.

#include <optional>
#include <thread>
#include <vector>

#include "engine/command_channel.h"

namespace zandrel::engine {

class EngineHandle {
 public:
  EngineHandle(CommandSender sender, std::thread engine_thread)
      : commands(std::move(sender)), thread(std::move(engine_thread)) {}
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) = delete;
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  // Stops the engine and waits for its thread.
  ~EngineHandle();

  CommandSender commands;
  std::optional<std::thread> thread;
};

// Sends Shutdown (ignoring an engine that has already ended) and waits for the thread. A
// second call finds no thread and does nothing more.
void shutdown_engine(EngineHandle& handle);

// Wraps the samples into PushAudio and sends it; false when the engine has ended.
[[nodiscard]] bool send_push_audio(const CommandSender& commands, std::vector<float> pcm);

}  // namespace zandrel::engine
