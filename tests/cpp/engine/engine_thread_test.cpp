/*
 * Runs a real engine thread and checks how it shuts down, the order in which it runs commands, and
 * the two channels that connect it to the caller. Commands go in through the sender held in the
 * EngineHandle, and the thread works through them. It reports gateway messages and state changes
 * as events, which the test reads from the EventReceiver with a five-second deadline. Both ways of
 * ending the thread, an explicit shutdown and the loss of the command sender, leave a joined
 * channel first and then disconnect the event channel.
 */
#include "engine/engine_thread.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/session_fixture.h"

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using testing::sent_json;

// A started engine and the Python-side ends of its channels.
struct RunningEngine {
  // Both members are optional so that a test can drop the handle first and still read what the
  // engine emitted through the receiver.
  RunningEngine() {
    auto [event_sender, event_receiver] = make_event_channel();
    events.emplace(std::move(event_receiver));
    auto [command_sender, command_receiver] = make_command_channel();
    auto session = new_voice_session(1, VoiceSettings{}, *media::OpusEncoder::create(32000),
                                     EventSink(std::move(event_sender)));
    handle.emplace(*start_engine(*make_runtime(), std::move(session), std::move(command_sender),
                                 std::move(command_receiver)));
  }

  // The next event, failing the test after a generous wait.
  EngineEvent next() {
    auto received = events->receive(std::chrono::steady_clock::now() + 5s);
    EXPECT_EQ(received.status, EventReceiver::Status::Event);
    // A failed wait has already failed the test above; AudioIdle is only a placeholder so that the
    // caller still gets a value.
    if (!received.event) return EngineEvent::AudioIdle{};
    return std::move(*received.event);
  }
  // Shows how the event stream ends: Disconnected once the engine's sender is gone, or Timeout if
  // it still lives after five seconds.
  EventReceiver::Status end() {
    return events->receive(std::chrono::steady_clock::now() + 5s).status;
  }
  void send(EngineCommand command) { ASSERT_TRUE(handle->commands.send(std::move(command))); }

  std::optional<EventReceiver> events;
  std::optional<EngineHandle> handle;
};

TEST(EngineThread, ShutdownWhileIdleEmitsNothing) {
  RunningEngine engine;
  shutdown_engine(*engine.handle);
  // Shutdown joins the thread and clears it from the handle.
  EXPECT_FALSE(engine.handle->thread);
  EXPECT_EQ(engine.end(), EventReceiver::Status::Disconnected);
  // Once the thread has ended, commands can no longer be delivered.
  EXPECT_FALSE(engine.handle->commands.send(EngineCommand::Leave{}));
  shutdown_engine(*engine.handle);  // a second call has nothing left to do
}

TEST(EngineThread, ShutdownInAChannelLeavesIt) {
  RunningEngine engine;
  // Both commands are queued before the engine acts on them, so the join is sent and then undone
  // by the shutdown: leave_voice, then a Disconnected for channel 7 with the reason "left".
  engine.send(EngineCommand::Join{7, false, false});
  engine.send(EngineCommand::Shutdown{});
  EXPECT_NE(sent_json(engine.next()).find("join_voice"), std::string::npos);
  EXPECT_EQ(sent_json(engine.next()), R"({"op":"leave_voice"})");
  const auto left = engine.next();
  const auto& gone = std::get<EngineEvent::Disconnected>(left.value);
  EXPECT_EQ(gone.channel, 7u);
  EXPECT_EQ(gone.reason.text(), "left");
  EXPECT_EQ(engine.end(), EventReceiver::Status::Disconnected);
}

TEST(EngineThread, ClosingTheCommandChannelActsLikeShutdown) {
  RunningEngine engine;
  engine.send(EngineCommand::Join{8, false, false});
  // Dropping the handle releases the only sender (and joins the thread).
  auto thread = std::exchange(engine.handle->thread, std::nullopt);
  engine.handle.reset();
  thread->join();
  EXPECT_NE(sent_json(engine.next()).find("join_voice"), std::string::npos);
  EXPECT_EQ(sent_json(engine.next()), R"({"op":"leave_voice"})");
  EXPECT_TRUE(std::holds_alternative<EngineEvent::Disconnected>(engine.next().value));
  EXPECT_EQ(engine.end(), EventReceiver::Status::Disconnected);
}

TEST(EngineThread, CommandsRunInTheOrderSent) {
  RunningEngine engine;
  // Makes four groups of fifty joins, each closed by a Leave. Each join after the first in a group
  // moves channel with only a join_voice. Each Leave yields leave_voice and then a Disconnected
  // naming the last channel joined: 50, 100, 150 and 200.
  for (std::uint64_t channel = 1; channel <= 200; ++channel) {
    engine.send(EngineCommand::Join{channel, false, false});
    if (channel % 50 == 0) engine.send(EngineCommand::Leave{});
  }
  for (std::uint64_t channel = 1; channel <= 200; ++channel) {
    EXPECT_EQ(sent_json(engine.next()),
              R"({"op":"join_voice","d":{"channel":)" + std::to_string(channel) +
                  R"(,"self_muted":false,"self_deafened":false}})");
    if (channel % 50 == 0) {
      EXPECT_EQ(sent_json(engine.next()), R"({"op":"leave_voice"})");
      EXPECT_EQ(std::get<EngineEvent::Disconnected>(engine.next().value).channel, channel);
    }
  }
}

TEST(EventChannel, DeliversQueuedEventsAfterTheSenderIsGone) {
  auto [sender, receiver] = make_event_channel();
  sender.send(EngineEvent::AudioIdle{});
  { auto gone = std::move(sender); }
  // With no deadline, receive returns the queued event before it reports the disconnect.
  EXPECT_EQ(receiver.receive(std::nullopt).status, EventReceiver::Status::Event);
  EXPECT_EQ(receiver.receive(std::nullopt).status, EventReceiver::Status::Disconnected);
}

TEST(EventChannel, TimesOutWhileTheSenderLives) {
  auto [sender, receiver] = make_event_channel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.receive(start + 20ms).status, EventReceiver::Status::Timeout);
  // Timeout must not come back before the deadline has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(CommandChannel, WakerFiresOnlyWhenArmed) {
  auto [sender, receiver] = make_command_channel();
  int wakes = 0;
  receiver.set_waker([&wakes] { ++wakes; });
  ASSERT_TRUE(sender.send(EngineCommand::Leave{}));
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(receiver.arm());  // a command is waiting: no sleep
  EXPECT_EQ(receiver.poll().status, CommandReceiver::Status::Command);
  // Arming on an empty queue succeeds. Of the two sends that follow, only the first wakes the
  // receiver.
  ASSERT_TRUE(receiver.arm());
  ASSERT_TRUE(sender.send(EngineCommand::Leave{}));
  ASSERT_TRUE(sender.send(EngineCommand::Leave{}));
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(receiver.poll().command);
  ASSERT_TRUE(receiver.poll().command);
  // Dropping the last sender while armed also wakes the receiver, and poll then reports Closed.
  ASSERT_TRUE(receiver.arm());
  { auto gone = std::move(sender); }
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(receiver.poll().status, CommandReceiver::Status::Closed);
}

}  // namespace
}  // namespace zandrel::engine
