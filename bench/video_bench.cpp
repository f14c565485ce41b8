/*
 * Measures the video path piece by piece: RGBA to I420 conversion and back at 1080p, H.264
 * encoding of synthetic 720p camera frames, and the engine's send and receive of encrypted frames.
 * VideoPair sets up two sessions that share one set of frame keys. The send benchmark pushes
 * frames through send_video_frame into the sender's video_queue. The receive benchmark drains that
 * queue and hands each packet to handle_datagram on the receiver. In both, the first frame sent is
 * a keyframe and the later ones are delta frames.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/color_conversion.h"
#include "media/h264_encoder.h"
#include "e2ee/frame_keys.h"
#include "engine/event_channel.h"
#include "engine/engine_main.h"
#include "engine/video_receive.h"
#include "engine/video_send.h"
#include "engine/voice_session.h"
#include "media/video_queue.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace {

using namespace zandrel::media;
using zandrel::media::OpusEncoder;

// The fixed seed gives every run the same bytes; each byte is the low eight bits of one generator
// output.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_RgbaToI420_1080p(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  const auto rgba = random_bytes(std::size_t{w} * h * 4);
  std::vector<std::uint8_t> i420(i420_size(w, h));
  for (auto _ : state) {
    rgba_to_i420(rgba, w, h, i420);
    benchmark::DoNotOptimize(i420.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RgbaToI420_1080p)->Unit(benchmark::kMillisecond);

void BM_I420ToRgba_1080p(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  const auto i420 = random_bytes(i420_size(w, h));
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  // The three planes sit back to back in one buffer: Y at offset 0, U after w*h bytes and V a
  // quarter plane later. At 1920x1080 that puts them at offsets 0, 2 073 600 and 2 592 000.
  const I420Planes planes{i420.data(), i420.data() + w * h, i420.data() + w * h + w * h / 4,
                          w, w / 2, w, h};
  for (auto _ : state) {
    i420_to_rgba(planes, rgba);
    benchmark::DoNotOptimize(rgba.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_I420ToRgba_1080p)->Unit(benchmark::kMillisecond);

// Camera-like 1280x720 frames: a textured scene drifting a few pixels per frame, with a
// little sensor noise, encoded with the camera settings at 2.5 Mbit/s and 30 fps.
void BM_EncodeCamera720p(benchmark::State& state) {
  constexpr std::uint32_t w = 1280, h = 720;
  constexpr int frames = 32;
  std::mt19937 rng(3);
  std::vector<std::vector<std::uint8_t>> images;
  for (int f = 0; f < frames; ++f) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // The sampling point moves 3 pixels in x and 1 pixel in y per frame.
        const std::uint32_t sx = x + 3 * f, sy = y + f;
        std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
        // rng() % 5 minus 2 gives noise in the range -2..2.
        const int noise = static_cast<int>(rng() % 5) - 2;
        // A checkerboard of 40-pixel squares at 60 or 180, so with noise the value stays within
        // 58..182 and never wraps.
        p[0] = static_cast<std::uint8_t>(((sx / 40 + sy / 40) % 2 ? 180 : 60) + noise);
        p[1] = static_cast<std::uint8_t>((sx * 255 / w + sy / 8) % 256);
        // (sx ^ sy) & 0x3f is 0..63, so this value lands in 98..165.
        p[2] = static_cast<std::uint8_t>(((sx ^ sy) & 0x3f) + 100 + noise);
        p[3] = 255;
      }
    }
    images.push_back(std::move(rgba));
  }
  H264EncoderMap encoders;
  std::uint32_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The 32 prepared frames repeat in order, and the timestamp grows by 3000 per frame.
    auto frame = encode_video_frame(encoders, VideoSource::Camera, w, h, images[i % frames],
                                    i * 3000, 30, 2'500'000);
    // Bytes are counted only when the call succeeds and actually yields a frame.
    if (frame && *frame) bytes += (*frame)->data.size();
    benchmark::DoNotOptimize(frame);
    ++i;
  }
  // kIsRate divides the frame count by elapsed time, which UseRealTime makes wall-clock time.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(i);
}
BENCHMARK(BM_EncodeCamera720p)->Unit(benchmark::kMillisecond)->UseRealTime();

// A camera sender and a receiver in one epoch, connected (unopened sockets) as in a call.
struct VideoPair {
  // Declared before the sessions, so it is built first and destroyed last; each session's socket
  // is made on it.
  asio::io_context io;
  zandrel::engine::EventReceiver sender_events, receiver_events;
  zandrel::engine::VoiceSession sender, receiver;

  // Creates both event channels first, so the private constructor can hand each half of each pair
  // to a different member.
  VideoPair()
      : VideoPair(zandrel::engine::make_event_channel(), zandrel::engine::make_event_channel()) {}

 private:
  static zandrel::engine::VoiceSession member(zandrel::engine::EventSender events,
                                              std::uint32_t leaf, asio::io_context& io) {
    using namespace zandrel::engine;
    auto opus = OpusEncoder::create(32000);
    VoiceSession session =
        new_voice_session(100 + leaf, VoiceSettings{}, std::move(*opus), EventSink(std::move(events)));
    // Both members derive their keys from the same base key and member map, so frames sealed by
    // one can be opened by the other.
    zandrel::SecretBytes base_key(zandrel::e2ee::BASE_KEY_LENGTH);
    zandrel::e2ee::MemberMap members{{0, {'1', '0', '0'}}, {1, {'1', '0', '1'}}};
    session.mls.emplace();
    session.mls->current_keys =
        std::move(*zandrel::e2ee::assemble_frame_keys(std::move(base_key), members, 1, leaf));
    // The last field is 1000 + leaf, which gives 1001 for the sender; that is the id the receive
    // check looks up.
    session.sfu_assignment = SfuAssignment{"relay:1", 7, {}, 1000 + leaf};
    session.socket = std::make_shared<asio::ip::udp::socket>(io);
    return session;
  }

  VideoPair(std::pair<zandrel::engine::EventSender, zandrel::engine::EventReceiver> a,
            std::pair<zandrel::engine::EventSender, zandrel::engine::EventReceiver> b)
      : sender_events(std::move(a.second)),
        receiver_events(std::move(b.second)),
        sender(member(std::move(a.first), 1, io)),
        receiver(member(std::move(b.first), 0, io)) {
    // sync_video_senders runs after the flag is set, so it sees camera sending enabled.
    sender.send_camera = true;
    zandrel::engine::sync_video_senders(sender);
  }
};

// Encrypting, fragmenting and queueing one 100 KB frame on a connected camera sender. The
// queue is emptied outside the timing so that it never overflows.
void BM_SendVideoFrame100KB(benchmark::State& state) {
  using namespace zandrel::engine;
  VideoPair pair;
  VoiceSession& session = pair.sender;

  EncodedVideoFrame frame;
  frame.codec = "avc1.42e033";
  frame.data = random_bytes(100 * 1024);
  frame.width = 1280;
  frame.height = 720;
  frame.keyframe = true;  // the run goes out from its keyframe; the loop sends delta frames
  // The keyframe goes out before timing starts, so each timed call sends a delta frame.
  send_video_frame(session, VideoSource::Camera, frame);
  frame.keyframe = false;
  for (auto _ : state) {
    send_video_frame(session, VideoSource::Camera, frame);
    state.PauseTiming();
    // An empty queue after a send means the frame was dropped, and the run stops with an error.
    if (session.video_queue.packets.empty()) {
      state.SkipWithError("the frame was dropped");
      break;
    }
    session.video_queue.packets.clear();
    // The byte count is reset along with the packets, so the queue's accounting matches its now
    // empty contents.
    session.video_queue.queued_bytes = 0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SendVideoFrame100KB)->Unit(benchmark::kMicrosecond);

// Receiving one frame of `bytes` through the datagram handler: parsing, reassembly,
// decryption and the "video" event. The packets are made outside the timing.
void receive_video_frames(benchmark::State& state, std::size_t bytes) {
  using namespace zandrel::engine;
  VideoPair pair;
  EncodedVideoFrame frame;
  frame.codec = "avc1.42e033";
  frame.data = random_bytes(bytes);
  frame.width = 1280;
  frame.height = 720;
  frame.keyframe = true;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (auto _ : state) {
    state.PauseTiming();
    send_video_frame(pair.sender, VideoSource::Camera, frame);
    // Only the first iteration sends a keyframe.
    frame.keyframe = false;
    datagrams.clear();
    while (!pair.sender.video_queue.packets.empty()) {
      datagrams.push_back(pair.sender.video_queue.packets.pop_front());
    }
    pair.sender.video_queue.queued_bytes = 0;
    // Events left from the previous iteration are drained outside the timing, so the receiver's
    // channel does not keep growing.
    while (pair.receiver_events.receive(std::chrono::steady_clock::now()).status ==
           EventReceiver::Status::Event) {
    }
    state.ResumeTiming();
    for (const auto& datagram : datagrams) handle_datagram(pair.receiver, datagram);
  }
  // Checked once after the loop, on the stream keyed by the sender's id 1001.
  if (pair.receiver.video_streams.at({1001u, std::uint8_t{2}}).broken) {
    state.SkipWithError("frames were not delivered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// About 90 datagrams.
void BM_ReceiveVideoFrame100KB(benchmark::State& state) { receive_video_frames(state, 100 * 1024); }
BENCHMARK(BM_ReceiveVideoFrame100KB)->Unit(benchmark::kMicrosecond);

// About 10 700 datagrams: a detailed 4K keyframe is a third of this.
void BM_ReceiveVideoFrame12MB(benchmark::State& state) { receive_video_frames(state, 12'000'000); }
BENCHMARK(BM_ReceiveVideoFrame12MB)->Unit(benchmark::kMillisecond);

}  // namespace
