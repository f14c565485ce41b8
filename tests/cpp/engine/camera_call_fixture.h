#pragma once
// A camera call between two sessions in steps of 40 ms, with the sending application
// answering keyframe requests, and the ways a relay or an intruder can meddle with it.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/video_receive.h"
#include "engine/video_send.h"
#include "video_path_fixture.h"

namespace zandrel::engine::video_fixture {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The receiver's keyframe request for the sender's camera.
inline const Bytes CAMERA_REQUEST{0x48, 0, 0, 0x03, 0xE9, 2};

// A camera call in steps of 40 ms: the sending application answers every keyframe request
// that reaches it, the receiver's or its own engine's, with a keyframe; the receiver's video
// tick runs after every frame.
class CameraCall : public VideoReceiveTest {
 protected:
  struct Delivered {
    std::uint8_t fill;  // which frame: frame_of's fill byte, from the timestamp
    bool keyframe;
    Clock::time_point at;
  };

  // Sends one frame (a keyframe when `keyframe` or when one was asked for) with fill byte
  // `fill`, passes its packets through `path`, then runs the receiver's tick. Every frame
  // delivered must carry the keyframe flag it was sent with.
  void step(std::uint8_t fill, bool keyframe = false,
            const std::function<std::vector<Bytes>(std::vector<Bytes>)>& path = {}) {
    now += 40ms;
    take_own_requests();
    sent_as_keyframe[fill] = keyframe || std::exchange(asked, false);
    auto packets = send(frame_of(3000, sent_as_keyframe[fill], fill, codec), now);
    deliver(*receiver, path ? path(std::move(packets)) : packets, now);
    for (auto& v : videos(*receiver)) {
      const auto delivered_fill = static_cast<std::uint8_t>(v.frame.timestamp - 90000u);
      EXPECT_EQ(v.frame.keyframe, sent_as_keyframe[delivered_fill]) << int{delivered_fill};
      delivered.push_back({delivered_fill, v.frame.keyframe, now});
    }
    tick();
  }

  // The sender's engine asks its application for a keyframe of the camera.
  void take_own_requests() {
    for (const auto& e : sender->take_events()) {
      const auto* k = std::get_if<EngineEvent::KeyframeRequested>(&e.value);
      if (k && k->source == media::VideoSource::Camera) asked = true;
    }
  }

  void tick() {
    for (const Bytes& datagram : prepare_video_tick(receiver->session, now)) {
      if (datagram != CAMERA_REQUEST) continue;
      asked = true;
      requests.push_back(now);
    }
  }

  // A fresh call with nothing sent, delivered or asked for yet and a clock of its own, for
  // the next case of a table.
  void start_over() {
    SetUp();
    now = Clock::now();
    asked = false;
    codec = "vp8";
    sent_as_keyframe.fill(false);
    delivered.clear();
    requests.clear();
  }

  // Turns the camera off and on again: its frame ids start over at 0.
  void restart_camera() {
    sender->session.send_camera = false;
    sync_video_senders(sender->session);
    sender->session.send_camera = true;
    sync_video_senders(sender->session);
    (void)sender->take_events();
  }

  // The fill bytes of the frames delivered at or after `since`.
  std::vector<std::uint8_t> fills_since(Clock::time_point since) const {
    std::vector<std::uint8_t> out;
    for (const auto& d : delivered) {
      if (d.at > since) out.push_back(d.fill);
    }
    return out;
  }

  Clock::time_point now = Clock::now();
  bool asked = false;
  std::string codec = "vp8";  // of the frames the application gives
  std::array<bool, 256> sent_as_keyframe{};  // by fill byte, as last sent
  std::vector<Delivered> delivered;
  std::vector<Clock::time_point> requests;
};

// A fragment under the camera's sender id that nobody in the group sent.
inline media::VideoFragment forged_camera_fragment(std::uint32_t frame_id, std::uint16_t count,
                                            const Bytes& payload) {
  media::VideoFragment forged;
  forged.sender = 1001;
  forged.stream = 2;
  forged.frame_id = frame_id;
  forged.fragment_count = count;
  forged.payload = payload;
  return forged;
}

// Without the packet at `index`.
inline std::function<std::vector<Bytes>(std::vector<Bytes>)> losing(std::size_t index) {
  return [index](std::vector<Bytes> packets) {
    packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(index));
    return packets;
  };
}

// The frame's last packet arrives first as a copy that `change` altered, then as sent.
inline std::function<std::vector<Bytes>(std::vector<Bytes>)> completed_by_copy(
    std::function<void(Bytes&)> change) {
  return [change = std::move(change)](std::vector<Bytes> packets) {
    Bytes copy = packets.back();
    change(copy);
    packets.insert(packets.end() - 1, std::move(copy));
    return packets;
  };
}

// Header fields of a 'G' packet, for copies to alter.
inline constexpr std::size_t TIMESTAMP_OFFSET = 10;
inline constexpr std::size_t FLAGS_OFFSET = 14;

inline void set_keyframe_bit(Bytes& packet) { packet[FLAGS_OFFSET] |= 1; }

}  // namespace zandrel::engine::video_fixture
