#pragma once
// The engine's only way to report something: owns the event channel's sending end.

#include <memory>

#include "engine/event_channel.h"

namespace zandrel::engine {

class EventSink {
 public:
  explicit EventSink(EventSender sender)
      : sender_(std::make_unique<EventSender>(std::move(sender))) {}

  // Sends the event; silently dropped once Python has released the receiving end.
  void operator()(EngineEvent event) const {
    if (sender_) sender_->send(std::move(event));
  }

 private:
  std::unique_ptr<EventSender> sender_;
};

}  // namespace zandrel::engine
