#pragma once
// The whole state of one engine. Built by the Python constructor, then owned and touched
// only by the engine thread.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "e2ee/mls_identity.h"
#include "e2ee/mls_session.h"
#include "engine/audio_mode.h"
#include "engine/audio_stream.h"
#include "engine/event_sink.h"
#include "engine/h264_decoder.h"
#include "engine/relay_connection.h"
#include "engine/task_handle.h"
#include "engine/video_mode.h"
#include "engine/video_streams.h"
#include "media/h264_encoder.h"
#include "media/opus_encoder.h"
#include "media/video_queue.h"
#include "media/video_send_state.h"
#include "media/video_source.h"

namespace zandrel::engine {

// What the constructor decides about a session besides the user.
struct VoiceSettings {
  std::int32_t audio_bitrate = 32000;  // only used to create the encoder
  std::uint32_t video_bitrate = 2500000;
  std::uint32_t video_fps = 30;
  AudioMode audio_mode = AudioMode::Pcm;
  VideoMode video_mode = VideoMode::Encoded;
};

using WatchedStream = std::pair<std::uint64_t, media::VideoSource>;

struct VoiceSession {
  std::optional<std::uint64_t> channel;
  std::optional<e2ee::MlsSession> mls;
  // How many groups the local member founded or joined: it orders frames of a group founded
  // again after those of the group before. Never goes back.
  std::uint64_t group_generation = 0;
  std::optional<e2ee::MlsIdentity> pending_identity;
  std::optional<SfuAssignment> sfu_assignment;
  std::uint64_t user = 0;
  bool self_muted = false;
  bool self_deafened = false;
  bool self_stream = false;
  bool self_video = false;
  media::OpusEncoder opus_encoder;
  std::deque<std::vector<std::uint8_t>> opus_queue;
  std::chrono::steady_clock::time_point clock_base;
  std::uint32_t video_bitrate = 0;
  std::uint32_t video_fps = 0;
  AudioMode audio_mode = AudioMode::Pcm;
  VideoMode video_mode = VideoMode::Encoded;
  EventSink event_sink;
  std::unordered_map<std::uint32_t, AudioStream> audio_streams;
  std::unordered_map<media::VideoSource, media::VideoSendState> video_senders;
  VideoStreams video_streams;
  std::unordered_map<media::VideoSource, media::H264Encoder> h264_encoders;
  std::map<std::pair<std::uint32_t, media::VideoSource>, H264Decoder> h264_decoders;
  std::vector<float> pcm_buffer;
  media::VideoQueue video_queue;
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::optional<TaskHandle> receive_task;
  std::set<WatchedStream> watched_streams;  // ascending by user, then screen before camera
  std::uint32_t audio_timestamp = 0;
  std::uint16_t audio_sequence = 0;
  bool muted = false;
  bool deafened = false;
  bool send_screen = false;
  bool send_camera = false;
};

[[nodiscard]] VoiceSession new_voice_session(std::uint64_t user, const VoiceSettings& settings,
                                             media::OpusEncoder opus_encoder,
                                             EventSink event_sink);

// Forgets the current channel: channel, relay assignment, pending identity and MLS state.
// Flags, pipelines, the relay link and the watched streams stay as they are.
void reset_voice_session(VoiceSession& session);

// Sends one event to Python.
inline void emit(VoiceSession& session, EngineEvent event) {
  session.event_sink(std::move(event));
}

}  // namespace zandrel::engine
