/*
 * Runs the engine thread's loop as one coroutine that owns the voice session. Each pass starts at
 * a random one of five sources: commands, queued datagrams, and the audio, video and keepalive
 * tickers. It runs the first source that is ready, then begins again. When none is ready, it arms
 * the command channel and sleeps on a steady timer; a send, the sender's release or a queued
 * datagram cancels that timer. Shutdown or a closed channel leaves any channel and ends the
 * coroutine.
 */
#include "engine/engine_main.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <random>

#include "engine/audio_path.h"
#include "engine/command_handling.h"
#include "engine/datagram_channel.h"
#include "engine/interval_ticker.h"
#include "engine/video_receive.h"
#include "media/media_packet.h"

namespace zandrel::engine {

void handle_datagram(VoiceSession& session, std::span<const std::uint8_t> datagram) {
  auto parsed = media::parse_media_packet(datagram);
  if (!parsed) return;
  // Audio frames are dropped until an MLS session exists; video fragments and keyframe requests
  // pass without that check.
  if (const auto* audio = std::get_if<media::AudioFrame>(&*parsed)) {
    if (session.mls) receive_audio_frame(session, *audio);
  } else if (const auto* fragment = std::get_if<media::VideoFragment>(&*parsed)) {
    receive_video_fragment(session, *fragment);
  } else if (const auto* request = std::get_if<media::RequestKeyframe>(&*parsed)) {
    receive_keyframe_request(session, *request);
  }
}

asio::awaitable<void> keepalive_tick(VoiceSession& session) {
  if (!session.socket) co_return;
  const auto packet = media::encode_media_packet(media::Keepalive{.value32 = 0, .value64 = 0});
  auto socket = session.socket;  // keeps the socket alive across the send
  // as_tuple turns a send error into a returned value, so a failed keepalive is ignored instead of
  // thrown out of the loop.
  co_await socket->async_send(asio::buffer(packet), asio::experimental::as_tuple(asio::use_awaitable));
}

void leave_on_shutdown(VoiceSession& session) {
  if (!session.channel) return;
  const std::uint64_t channel = *session.channel;
  reset_voice_session(session);
  session.self_stream = false;
  session.self_video = false;
  emit(session, EngineEvent::Send{GatewayMessage::LeaveVoice{}});
  disconnect_media(session);
  emit(session, EngineEvent::Disconnected{channel, DisconnectReason::Left{}});
}

bool media_idle(const VoiceSession& session) {
  // Samples short of a frame are padded and encoded by the next audio tick, link or not.
  return !session.socket && session.pcm_buffer.empty() && session.audio_streams.empty() &&
         session.video_streams.empty() && session.video_queue.packets.empty();
}

asio::awaitable<void> engine_main(VoiceSession session, CommandReceiver commands) {
  using Clock = IntervalTicker::Clock;
  const auto executor = co_await asio::this_coro::executor;

  // The loop sleeps on this timer; new commands and datagrams cancel it to wake the loop.
  auto wake = std::make_shared<asio::steady_timer>(executor);
  // The waker and datagram callback hold only a weak pointer, so once the loop has ended they find
  // no timer and do nothing.
  const std::weak_ptr<asio::steady_timer> weak_wake = wake;
  commands.set_waker([executor, weak_wake] {
    // The command waker runs on a sending thread with the channel mutex held, so it only posts the
    // cancel to the engine's executor; the datagram callback already runs on the engine thread and
    // cancels directly.
    asio::post(executor, [weak_wake] {
      if (auto timer = weak_wake.lock()) timer->cancel();
    });
  });
  auto datagrams = make_datagram_channel([weak_wake] {
    if (auto timer = weak_wake.lock()) timer->cancel();
  });

  const auto start = Clock::now();
  IntervalTicker audio(AUDIO_TICK, MissedTicks::Delay, start);
  IntervalTicker keepalive(KEEPALIVE_TICK, MissedTicks::Burst, start);
  IntervalTicker video(VIDEO_TICK, MissedTicks::Skip, start);

  std::mt19937 random(std::random_device{}());

  for (;;) {
    // Multiply-and-shift maps the draw onto 0..4; for example 0x80000000 gives (2^31 × 5) >> 32 =
    // 2, so branch 2 is tried first.
    const unsigned first = fair_start(static_cast<std::uint32_t>(random()));
    const auto now = Clock::now();
    bool handled = false;
    for (unsigned i = 0; i < 5 && !handled; ++i) {
      switch ((first + i) % 5) {
        case 0: {
          auto polled = commands.poll();
          if (polled.status == CommandReceiver::Status::Empty) break;
          if (polled.status == CommandReceiver::Status::Closed ||
              std::holds_alternative<EngineCommand::Shutdown>(polled.command->value)) {
            leave_on_shutdown(session);
            co_return;
          }
          co_await handle_command(session, datagrams.sender, std::move(*polled.command));
          handled = true;
          break;
        }
        case 1:
          if (auto datagram = datagrams.receiver.try_receive()) {
            handle_datagram(session, *datagram);
            handled = true;
          }
          break;
        case 2:
          if (audio.is_due(now)) {
            audio.take(now);
            co_await audio_tick(session);
            handled = true;
          }
          break;
        case 3:
          if (video.is_due(now)) {
            video.take(now);
            co_await video_tick(session);
            handled = true;
          }
          break;
        case 4:
          if (keepalive.is_due(now)) {
            keepalive.take(now);
            co_await keepalive_tick(session);
            handled = true;
          }
          break;
        default:
          break;
      }
    }
    if (handled) continue;

    // Nothing ready: sleep until the next tick falls due or a command or datagram arrives.
    // Without a relay link and without receive state every tick body is a no-op, so an idle
    // engine sleeps until the next command and drops the ticks it slept through.
    if (!commands.arm()) continue;
    const bool idle = media_idle(session);
    // When idle the timer waits forever and only a command or datagram can wake it; otherwise it
    // fires at the earliest due tick.
    wake->expires_at(idle ? Clock::time_point::max()
                          : std::min({audio.due(), video.due(), keepalive.due()}));
    co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // After a timer expiry the receiver may still be armed; disarming keeps a later send from
    // posting a cancel that would cut a future sleep short.
    commands.disarm();
    if (idle) {
      const auto woke = Clock::now();
      for (auto* ticker : {&audio, &video, &keepalive}) ticker->skip_to(woke);
    }
  }
}

}  // namespace zandrel::engine
