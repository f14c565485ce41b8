/*
 * Checks event_to_dict on every engine event kind by comparing the dict's repr, which fixes key
 * order and tells True from 1 and b'' from None. Cases use limit values such as the largest 64-bit
 * and 32-bit integers to catch narrowing. Separate tests cover closed_dict and the byte layout of
 * audio samples.
 */
#include "python/event_dict.h"

#include <gtest/gtest.h>

#include <string>

#include "python/py_ref.h"

namespace zandrel::python {
namespace {

using engine::DisconnectReason;
using engine::EngineEvent;
using engine::GatewayMessage;
using media::VideoSource;

class EventDict : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }

  // The repr of the dict, which shows key order and value types (True vs 1, b'' vs None).
  static std::string repr(EngineEvent event) {
    PyRef dict(event_to_dict(std::move(event)));
    EXPECT_TRUE(dict);
    // A null dict already failed the expectation above; returning empty keeps the repr call from
    // running on null.
    if (!dict) return {};
    PyRef text(PyObject_Repr(dict.get()));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    // The reported size is used so the whole UTF-8 text is copied.
    return std::string(utf8, static_cast<std::size_t>(size));
  }
};

struct Case {
  const char* name;
  EngineEvent event;
  const char* repr;
};

TEST_F(EventDict, EveryEventHasItsKeysInOrderWithTheirTypes) {
  // Reasons without text show detail as None, a missing channel shows as None, and pcm appears as
  // raw bytes, four per sample.
  const Case cases[] = {
      {"send", EngineEvent::Send{GatewayMessage::LeaveVoice{}},
       R"({'kind': 'send', 'message': '{"op":"leave_voice"}'})"},
      {"connected", EngineEvent::Connected{18446744073709551615ull},
       "{'kind': 'connected', 'channel': 18446744073709551615}"},
      {"moved", EngineEvent::Moved{1, 2}, "{'kind': 'moved', 'channel': 1, 'to': 2}"},
      {"left", EngineEvent::Disconnected{3, DisconnectReason::Left{}},
       "{'kind': 'disconnected', 'channel': 3, 'reason': 'left', 'detail': None}"},
      {"rejected", EngineEvent::Disconnected{3, DisconnectReason::Rejected{"voll"}},
       "{'kind': 'disconnected', 'channel': 3, 'reason': 'rejected', 'detail': 'voll'}"},
      {"removed", EngineEvent::Disconnected{std::nullopt, DisconnectReason::Removed{}},
       "{'kind': 'disconnected', 'channel': None, 'reason': 'removed', 'detail': None}"},
      {"failed", EngineEvent::Disconnected{4, DisconnectReason::Failed{"unerwartete Antwort der SFU"}},
       "{'kind': 'disconnected', 'channel': 4, 'reason': 'failed', "
       "'detail': 'unerwartete Antwort der SFU'}"},
      {"speaking", EngineEvent::Speaking{5, true},
       "{'kind': 'speaking', 'user': 5, 'speaking': True}"},
      {"audio", EngineEvent::Audio{6, {0.5f, -1.0f}},
       R"({'kind': 'audio', 'user': 6, 'pcm': b'\x00\x00\x00?\x00\x00\x80\xbf'})"},
      {"opus empty", EngineEvent::Opus{7, {}}, "{'kind': 'opus', 'user': 7, 'data': b''}"},
      {"video", EngineEvent::Video{8, VideoSource::Camera,
                                   media::EncodedVideoFrame{"avc1.42e033", {1}, 4294967295u,
                                                            65535, 2, true}},
       "{'kind': 'video', 'user': 8, 'source': 'camera', 'keyframe': True, "
       "'timestamp': 4294967295, 'width': 65535, 'height': 2, 'codec': 'avc1.42e033', "
       R"('data': b'\x01'})"},
      {"image", EngineEvent::Image{9, VideoSource::Screen, 4294967295u, 2, 3, {}},
       "{'kind': 'image', 'user': 9, 'source': 'screen', 'width': 4294967295, 'height': 2, "
       "'timestamp': 3, 'data': b''}"},
      {"keyframe", EngineEvent::KeyframeRequested{VideoSource::Screen},
       "{'kind': 'keyframe_requested', 'source': 'screen'}"},
      {"idle", EngineEvent::AudioIdle{}, "{'kind': 'audio_idle'}"},
  };
  for (const auto& c : cases) {
    // The case name labels any mismatch.
    EXPECT_EQ(repr(c.event), c.repr) << c.name;
  }
}

TEST_F(EventDict, ClosedDictHoldsOnlyTheKind) {
  PyRef dict(closed_dict());
  PyRef text(PyObject_Repr(dict.get()));
  // Passing nullptr for the size is allowed when only the text is needed.
  EXPECT_EQ(std::string(PyUnicode_AsUTF8AndSize(text.get(), nullptr)), "{'kind': 'closed'}");
}

TEST_F(EventDict, AudioSamplesReadBackAsLittleEndianFloat32) {
  // 960 samples of four bytes each make the 3840 bytes checked below.
  std::vector<float> pcm(960);
  // Values rise from -0.5 in steps of 1/960, so each sample is distinct.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<float>(i) / 960.0f - 0.5f;
  PyRef dict(event_to_dict(EngineEvent::Audio{1, pcm}));
  PyObject* bytes = PyDict_GetItemString(dict.get(), "pcm");
  ASSERT_EQ(PyBytes_Size(bytes), 3840);
  const auto* raw = reinterpret_cast<const unsigned char*>(PyBytes_AsString(bytes));
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    std::uint32_t bits = 0;
    // Takes bytes 3 down to 0, so byte 0 ends up least significant. This reads the data as
    // little-endian whatever the host's order, and bit_cast then gives back the exact float.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | raw[i * 4 + static_cast<std::size_t>(b)];
    EXPECT_EQ(std::bit_cast<float>(bits), pcm[i]) << i;
  }
}

}  // namespace
}  // namespace zandrel::python
