/*
 * Turns each engine event into a fresh dict whose "kind" names the event, plus fields specific to
 * that event. DictBuilder owns the dict while it is filled: every put takes ownership of its
 * value, and the first failure drops the dict while leaving the exception pending. finish then
 * yields either the complete dict or nullptr. event_to_dict chooses the matching to_dict overload
 * for the variant's active alternative.
 */
#include "python/event_dict.h"

#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "python/py_ref.h"

namespace zandrel::python {
namespace {

using engine::EngineEvent;

// Once any creation or insertion fails, dict_ becomes null; later puts release their values and do
// nothing else, and finish returns nullptr with the first error still set.
class DictBuilder {
 public:
  explicit DictBuilder(const char* kind) : dict_(PyDict_New()) {
    if (dict_) put("kind", PyUnicode_FromString(kind));
  }

  // Takes over `value` (a new reference or null after a failed creation).
  void put(const char* key, PyObject* value) {
    PyRef owned(value);
    if (!dict_) return;
    // PyDict_SetItemString does not steal the reference, so owned drops ours either way, and a
    // null value from a failed creation also drops the dict.
    if (!owned || PyDict_SetItemString(dict_.get(), key, owned.get()) != 0) dict_ = PyRef();
  }

  void u64(const char* key, std::uint64_t value) { put(key, PyLong_FromUnsignedLongLong(value)); }
  void boolean(const char* key, bool value) { put(key, PyBool_FromLong(value ? 1 : 0)); }
  void text(const char* key, std::string_view value) {
    put(key, PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  }
  void bytes(const char* key, const void* data, std::size_t size) {
    put(key, PyBytes_FromStringAndSize(static_cast<const char*>(data),
                                       static_cast<Py_ssize_t>(size)));
  }
  // Py_None needs a new reference of its own because put releases whatever it is given.
  void none(const char* key) { put(key, Py_NewRef(Py_None)); }
  void source(const char* key, media::VideoSource value) {
    const auto name = media::video_source_text(value);
    put(key, PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  }

  PyObject* finish() { return dict_.release(); }

 private:
  PyRef dict_;
};

// Little-endian float32 samples, four bytes each.
PyObject* pcm_bytes(const std::vector<float>& pcm) {
  const auto size = static_cast<Py_ssize_t>(pcm.size() * 4);
  // On little-endian machines the vector's memory already has the wire layout and is copied as it
  // is.
  if constexpr (std::endian::native == std::endian::little) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pcm.data()), size);
  } else {
    // Otherwise each sample's bits are written low byte first, e.g. 1.0f (0x3F800000) becomes 00
    // 00 80 3F.
    PyRef out(PyBytes_FromStringAndSize(nullptr, size));
    if (!out) return nullptr;
    auto* dst = reinterpret_cast<unsigned char*>(PyBytes_AsString(out.get()));
    for (float sample : pcm) {
      const auto bits = std::bit_cast<std::uint32_t>(sample);
      for (int i = 0; i < 4; ++i) *dst++ = static_cast<unsigned char>(bits >> (8 * i));
    }
    return out.release();
  }
}

PyObject* to_dict(const EngineEvent::Send& e) {
  DictBuilder d("send");
  d.text("message", engine::gateway_message_to_json(e.message));
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Connected& e) {
  DictBuilder d("connected");
  d.u64("channel", e.channel);
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Moved& e) {
  DictBuilder d("moved");
  d.u64("channel", e.channel);
  d.u64("to", e.to);
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Disconnected& e) {
  DictBuilder d("disconnected");
  // A missing channel becomes None rather than being left out, so the key is always present; the
  // same holds for "detail".
  if (e.channel) {
    d.u64("channel", *e.channel);
  } else {
    d.none("channel");
  }
  d.text("reason", e.reason.text());
  if (const std::string* detail = e.reason.detail()) {
    d.text("detail", *detail);
  } else {
    d.none("detail");
  }
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Speaking& e) {
  DictBuilder d("speaking");
  d.u64("user", e.user);
  d.boolean("speaking", e.speaking);
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Audio& e) {
  DictBuilder d("audio");
  d.u64("user", e.user);
  // pcm_bytes may return nullptr, and put then drops the whole dict.
  d.put("pcm", pcm_bytes(e.pcm));
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Opus& e) {
  DictBuilder d("opus");
  d.u64("user", e.user);
  d.bytes("data", e.data.data(), e.data.size());
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Video& e) {
  DictBuilder d("video");
  d.u64("user", e.user);
  d.source("source", e.source);
  d.boolean("keyframe", e.frame.keyframe);
  d.u64("timestamp", e.frame.timestamp);
  d.u64("width", e.frame.width);
  d.u64("height", e.frame.height);
  d.text("codec", e.frame.codec);
  d.bytes("data", e.frame.data.data(), e.frame.data.size());
  return d.finish();
}
PyObject* to_dict(const EngineEvent::Image& e) {
  DictBuilder d("image");
  d.u64("user", e.user);
  d.source("source", e.source);
  d.u64("width", e.width);
  d.u64("height", e.height);
  d.u64("timestamp", e.timestamp);
  d.bytes("data", e.data.data(), e.data.size());
  return d.finish();
}
PyObject* to_dict(const EngineEvent::KeyframeRequested& e) {
  DictBuilder d("keyframe_requested");
  d.source("source", e.source);
  return d.finish();
}
PyObject* to_dict(const EngineEvent::AudioIdle&) {
  DictBuilder d("audio_idle");
  return d.finish();
}

}  // namespace

// std::visit calls the to_dict overload for the alternative that event.value currently holds.
PyObject* event_to_dict(engine::EngineEvent event) {
  // `event` is released on return, whether or not the dict was built.
  return std::visit([](const auto& e) { return to_dict(e); }, event.value);
}

PyObject* closed_dict() {
  DictBuilder d("closed");
  return d.finish();
}

}  // namespace zandrel::python
