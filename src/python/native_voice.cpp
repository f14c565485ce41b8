/*
 * Defines the Python class NativeVoice, which owns one voice engine per object and exchanges
 * commands and events with it. The constructor parses its arguments into VoiceSettings, builds the
 * event channel, Opus encoder, runtime and command channel, starts the engine, and places its
 * handle and the event receiver, each in a poison-aware mutex, inside the Python object. Each
 * command method binds and converts its arguments, then locks the engine handle, refuses if the
 * lock is poisoned or the object is closed, and sends one command. next_event waits on the
 * receiver with the GIL released, and close takes the handle out under the lock and shuts the
 * engine down outside it. Every entry point turns escaping C++ exceptions into Python exceptions.
 */
#include "python/native_voice.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/debug_text.h"
#include "engine/command_channel.h"
#include "engine/engine_handle.h"
#include "engine/engine_thread.h"
#include "engine/event_channel.h"
#include "engine/voice_session.h"
#include "media/opus_encoder.h"
#include "python/argument_kinds.h"
#include "python/arguments.h"
#include "python/event_dict.h"
#include "python/exception_text.h"
#include "python/poison_mutex.h"
#include "python/py_ref.h"
#include "python/video_source_text.h"
#include "python/voice_event_text.h"

namespace zandrel::python {
namespace {

using engine::EngineCommand;

// Raised when the engine slot is empty, which is the case once close has taken the handle.
constexpr char CLOSED[] = "Voice-Verbindung ist geschlossen";
// Raised when the command channel's send reports failure.
constexpr char ENDED[] = "die Engine ist beendet";

// The C++ state of one object. engine becomes nullopt once close has run. events sits behind its
// own lock, so next_event can block on it while command methods and close still take the engine
// lock.
struct NativeVoiceFields {
  PoisonMutex<std::optional<engine::EngineHandle>> engine;
  PoisonMutex<engine::EventReceiver> events;
};

// Python object layout: the header followed by raw, aligned storage. NativeVoiceFields is built
// there by placement new in native_voice_new and destroyed explicitly in native_voice_dealloc,
// because the type's allocator runs no C++ constructors.
struct NativeVoiceObject {
  PyObject_HEAD
  alignas(NativeVoiceFields) unsigned char storage[sizeof(NativeVoiceFields)];
};

// std::launder is needed because the fields were created by placement new into a byte array. This
// is valid only between that construction and the destructor call in native_voice_dealloc.
NativeVoiceFields& fields(PyObject* self) {
  return *std::launder(
      reinterpret_cast<NativeVoiceFields*>(reinterpret_cast<NativeVoiceObject*>(self)->storage));
}

// Always returns nullptr, so that callers can write `return raise(...)`.
PyObject* raise(PyObject* type, std::string_view message) {
  raise_text(type, message);
  return nullptr;
}

// Converts one argument, wrapping a TypeError with the parameter's name.
template <class Convert>
auto convert(PyObject* object, const char* name, Convert conversion) {
  // On an empty result the converter's exception stays pending for wrap_argument_error to rework.
  // The value is still returned so the caller can test it.
  auto value = conversion(object);
  if (!value) wrap_argument_error(name);
  return value;
}

// The shared tail of every command method: lock, check, send. `check` runs after the closed
// check with the lock held and may raise (returning false).
template <class Check>
PyObject* send_command(PyObject* self, EngineCommand command, PyObject* ended_type,
                       Check check) {
  // The lock is held through the send, so close cannot take the handle between the closed check
  // and the send.
  auto guard = fields(self).engine.lock();
  if (guard.poisoned()) return raise(PyExc_RuntimeError, POISONED_LOCK);
  if (!guard->has_value()) return raise(PyExc_RuntimeError, CLOSED);
  if (!check()) return nullptr;
  // ended_type lets the caller choose the exception class raised when the send is refused.
  if (!(*guard)->commands.send(std::move(command))) return raise(ended_type, ENDED);
  Py_RETURN_NONE;
}

// The common case: no extra check, and RuntimeError when the send is refused.
PyObject* send_command(PyObject* self, EngineCommand command) {
  return send_command(self, std::move(command), PyExc_RuntimeError, [] { return true; });
}

// ---- next_event -------------------------------------------------------------------------

PyObject* next_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One parameter, timeout, which is optional and defaults to 0.1 seconds below.
  static constexpr const char* params[] = {"timeout"};
  static const Signature signature{"NativeVoice.next_event()", params, 0};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;

  double seconds = 0.1;
  if (bound[0] != nullptr) {
    const auto given = convert(bound[0], "timeout", to_seconds);
    if (!given) return nullptr;
    seconds = *given;
  }
  // NaN and negative timeouts become 0, so the deadline equals now; for example -3 just polls.
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  // Bounds the value before the multiplication by 1e9, so the long double product stays finite.
  // Values below 2^64 seconds pass and may still exceed the clock's range, which is handled below.
  if (seconds >= 0x1p64) {
    return raise(PyExc_OverflowError, "timeout: Sekunden lassen sich nicht in eine Dauer umwandeln");
  }
  // Rounded to whole nanoseconds; for example the default 0.1 s gives 100000000 ns.
  const long double nanoseconds = std::nearbyint(static_cast<long double>(seconds) * 1e9L);

  // Results leave the GIL-free block through these locals, because no Python API may be used until
  // the GIL is reacquired.
  std::optional<engine::EventReceiver::Received> received;
  bool poisoned = false;
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    // Concurrent next_event calls on one object queue up on this lock; the engine lock is not
    // taken.
    auto guard = fields(self).events.lock();
    if (guard.poisoned()) {
      poisoned = true;
    } else {
      using Clock = std::chrono::steady_clock;
      const auto now = Clock::now();
      // Nanoseconds left before the clock's maximum time point, compared as long double so that
      // huge timeouts cannot overflow an integer duration.
      const long double room = static_cast<long double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)
              .count());
      std::optional<Clock::time_point> deadline;
      // A timeout beyond the clock's range leaves the deadline empty and receive is called without
      // one. For example, 1e15 s is 1e24 ns, which is past a 64-bit nanosecond count.
      if (nanoseconds <= room) {
        // nanoseconds is at most room, itself a nanosecond count, so it fits long long. The cast
        // to the clock's duration may drop precision below its tick.
        deadline = now + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::nanoseconds(static_cast<long long>(nanoseconds)));
      }
      received = guard->receive(deadline);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS

  if (failure) std::rethrow_exception(failure);
  if (poisoned) return raise(PyExc_RuntimeError, POISONED_LOCK);
  // received is set on every path that reaches this point; the failure and poisoned cases have
  // already returned.
  switch (received->status) {
    case engine::EventReceiver::Status::Event:
      return event_to_dict(std::move(*received->event));
    case engine::EventReceiver::Status::Timeout:
      Py_RETURN_NONE;
    // Disconnected falls through to closed_dict, so the caller gets a closed event rather than an
    // exception.
    case engine::EventReceiver::Status::Disconnected:
      break;
  }
  return closed_dict();
}

// ---- command methods --------------------------------------------------------------------

PyObject* handle_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  // The JSON is parsed before any lock is taken, so malformed text raises ValueError even on a
  // closed object.
  static constexpr const char* params[] = {"json"};
  static const Signature signature{"NativeVoice.handle_event()", params, 1};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  const auto json = convert(bound[0], "json", to_text);
  if (!json) return nullptr;
  auto event = read_voice_event(*json);
  if (!event) return nullptr;
  return send_command(self, EngineCommand::HandleEvent{std::move(*event)});
}

// All three arguments are required and are converted in order, so the first bad one is the one
// reported.
PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* params[] = {"channel", "muted", "deafened"};
  static const Signature signature{"NativeVoice.join()", params, 3};
  std::array<PyObject*, 3> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  const auto channel = convert(bound[0], "channel", to_u64);
  if (!channel) return nullptr;
  const auto muted = convert(bound[1], "muted", to_bool);
  if (!muted) return nullptr;
  const auto deafened = convert(bound[2], "deafened", to_bool);
  if (!deafened) return nullptr;
  return send_command(self, EngineCommand::Join{*channel, *muted, *deafened});
}

// Takes no arguments and sends Leave under the same closed and ended checks as the other commands.
PyObject* leave(PyObject* self, PyObject*) { return send_command(self, EngineCommand::Leave{}); }

// Both flags are required and are converted with to_bool before the engine lock is taken.
PyObject* set_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* params[] = {"muted", "deafened"};
  static const Signature signature{"NativeVoice.set_state()", params, 2};
  std::array<PyObject*, 2> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  const auto muted = convert(bound[0], "muted", to_bool);
  if (!muted) return nullptr;
  const auto deafened = convert(bound[1], "deafened", to_bool);
  if (!deafened) return nullptr;
  return send_command(self, EngineCommand::SetState{*muted, *deafened});
}

// Flags for screen and camera, in that order, both required.
PyObject* set_video(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* params[] = {"screen", "camera"};
  static const Signature signature{"NativeVoice.set_video()", params, 2};
  std::array<PyObject*, 2> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  const auto screen = convert(bound[0], "screen", to_bool);
  if (!screen) return nullptr;
  const auto camera = convert(bound[1], "camera", to_bool);
  if (!camera) return nullptr;
  return send_command(self, EngineCommand::SetVideo{*screen, *camera});
}

// source is only parsed after watching has been converted, so a wrong type for watching is
// reported before an unknown source name.
PyObject* watch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* params[] = {"user", "source", "watching"};
  static const Signature signature{"NativeVoice.watch()", params, 3};
  std::array<PyObject*, 3> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  const auto user = convert(bound[0], "user", to_u64);
  if (!user) return nullptr;
  const auto source_text = convert(bound[1], "source", to_text);
  if (!source_text) return nullptr;
  const auto watching = convert(bound[2], "watching", to_bool);
  if (!watching) return nullptr;
  const auto source = parse_video_source(*source_text);
  if (!source) return nullptr;
  return send_command(self, EngineCommand::Watch{*user, *source, *watching});
}

PyObject* push_audio(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static constexpr const char* params[] = {"pcm"};
  static const Signature signature{"NativeVoice.push_audio()", params, 1};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  auto samples = to_samples(bound[0]);  // its errors are raised as they are
  if (!samples) return nullptr;
  // Repeats send_command's locking and checks because the samples go through
  // engine::send_push_audio rather than a single command value.
  auto guard = fields(self).engine.lock();
  if (guard.poisoned()) return raise(PyExc_RuntimeError, POISONED_LOCK);
  if (!guard->has_value()) return raise(PyExc_RuntimeError, CLOSED);
  if (!engine::send_push_audio((*guard)->commands, std::move(*samples))) {
    return raise(PyExc_RuntimeError, ENDED);
  }
  Py_RETURN_NONE;
}

// The frame bytes are moved into the command unchanged.
PyObject* push_opus(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* params[] = {"frame"};
  static const Signature signature{"NativeVoice.push_opus()", params, 1};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  auto frame = convert(bound[0], "frame", to_bytes);
  if (!frame) return nullptr;
  return send_command(self, EngineCommand::PushOpus{std::move(*frame)});
}

// Takes no arguments and sends ClearAudio under the usual closed and ended checks.
PyObject* clear_audio(PyObject* self, PyObject*) {
  return send_command(self, EngineCommand::ClearAudio{});
}

// All seven arguments are required. timestamp is converted with to_u32 and width and height with
// to_u16, all before the source name is parsed.
PyObject* push_video(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static constexpr const char* params[] = {"source", "keyframe", "timestamp", "width",
                                           "height", "codec",    "data"};
  static const Signature signature{"NativeVoice.push_video()", params, 7};
  std::array<PyObject*, 7> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  const auto source_text = convert(bound[0], "source", to_text);
  if (!source_text) return nullptr;
  const auto keyframe = convert(bound[1], "keyframe", to_bool);
  if (!keyframe) return nullptr;
  const auto timestamp = convert(bound[2], "timestamp", to_u32);
  if (!timestamp) return nullptr;
  const auto width = convert(bound[3], "width", to_u16);
  if (!width) return nullptr;
  const auto height = convert(bound[4], "height", to_u16);
  if (!height) return nullptr;
  auto codec = convert(bound[5], "codec", to_text);
  if (!codec) return nullptr;
  auto data = convert(bound[6], "data", to_bytes);
  if (!data) return nullptr;
  const auto source = parse_video_source(*source_text);
  if (!source) return nullptr;
  // codec and data are moved into the frame; the scalar fields are copied out of their optionals.
  return send_command(self, EngineCommand::PushVideo{
                                *source, media::EncodedVideoFrame{
                                             .codec = std::move(*codec),
                                             .data = std::move(*data),
                                             .timestamp = *timestamp,
                                             .width = *width,
                                             .height = *height,
                                             .keyframe = *keyframe,
                                         }});
}

// Here width and height go through to_u32, unlike push_video's to_u16.
PyObject* push_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static constexpr const char* params[] = {"source", "width", "height", "rgba"};
  static const Signature signature{"NativeVoice.push_image()", params, 4};
  std::array<PyObject*, 4> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  const auto source_text = convert(bound[0], "source", to_text);
  if (!source_text) return nullptr;
  const auto width = convert(bound[1], "width", to_u32);
  if (!width) return nullptr;
  const auto height = convert(bound[2], "height", to_u32);
  if (!height) return nullptr;
  auto rgba = convert(bound[3], "rgba", to_bytes);
  if (!rgba) return nullptr;
  const auto source = parse_video_source(*source_text);
  if (!source) return nullptr;
  const std::size_t length = rgba->size();
  // Runs inside send_command after the closed check, so on a closed object the closed error takes
  // precedence over a bad size.
  const auto image_checks = [&] {
    // Both sides must be even and nonzero; for example 640x480 passes, while 641x480 and 0x480 are
    // refused.
    if (*width == 0 || *height == 0 || *width % 2 != 0 || *height % 2 != 0) {
      raise(PyExc_ValueError,
            fmt::format("Bildgröße {}x{}: Breite und Höhe müssen gerade und größer 0 sein", *width,
                        *height));
      return false;
    }
    // width * height always fits in 64 bits; the factor 4 may not, and then no buffer can
    // have that length.
    const std::uint64_t pixels = std::uint64_t{*width} * *height;
    // Exactly four bytes per pixel; for example 2x2 needs 16 bytes, and 15 or 17 raise ValueError.
    if (pixels > UINT64_MAX / 4 || std::uint64_t{length} != pixels * 4) {
      raise(PyExc_ValueError,
            fmt::format("{} Bytes passen nicht zu {}x{} RGBA", length, *width, *height));
      return false;
    }
    return true;
  };
  // PyExc_ValueError is passed as ended_type, so a refused send raises ValueError here.
  return send_command(self, EngineCommand::PushImage{*source, *width, *height, std::move(*rgba)},
                      PyExc_ValueError, image_checks);
}

// Moves the handle out and empties the slot under the lock. Later commands then see CLOSED, and a
// second close returns None.
PyObject* close(PyObject* self, PyObject*) {
  std::optional<engine::EngineHandle> handle;
  {
    auto guard = fields(self).engine.lock();
    if (guard.poisoned()) return raise(PyExc_RuntimeError, POISONED_LOCK);
    if (guard->has_value()) {
      handle.emplace(std::move(**guard));
      guard->reset();
    }
  }
  if (!handle) Py_RETURN_NONE;
  // Shutdown runs with the GIL released and outside the engine lock. Exceptions are captured and
  // rethrown after the GIL is retaken.
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    engine::shutdown_engine(*handle);
    // Destroying the handle here keeps its destructor inside the GIL-free section too.
    handle.reset();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (failure) std::rethrow_exception(failure);
  Py_RETURN_NONE;
}

// ---- entry points -----------------------------------------------------------------------

PyObject* internal_failure() {
  // Must be called inside a catch block, because it rethrows the active exception to classify it.
  // bad_alloc becomes MemoryError, any other std::exception a RuntimeError with its what() text,
  // and anything else a generic RuntimeError.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    return raise(PyExc_RuntimeError, error.what());
  } catch (...) {
    return raise(PyExc_RuntimeError, "interner Fehler");
  }
}

// Wraps a fastcall body so that no C++ exception crosses into the interpreter; each method gets
// its own instantiation.
template <PyObject* (*Body)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return Body(self, args, nargs, kwnames);
  } catch (...) {
    return internal_failure();
  }
}

// The same wrapper for METH_NOARGS bodies.
template <PyObject* (*Body)(PyObject*, PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject* unused) {
  try {
    return Body(self, unused);
  } catch (...) {
    return internal_failure();
  }
}

// ---- construction and destruction -------------------------------------------------------

PyObject* native_voice_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Only user is required. audio and video default to pcm and encoded, and the bitrate and fps
  // fields keep their VoiceSettings defaults when omitted or None.
  static constexpr const char* params[] = {"user",          "audio",         "video",
                                           "audio_bitrate", "video_bitrate", "video_fps"};
  static const Signature signature{"NativeVoice.__new__()", params, 1};
  std::array<PyObject*, 6> bound{};
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;

  const auto user = convert(bound[0], "user", to_u64);
  if (!user) return nullptr;
  std::string audio_text = "pcm";
  if (bound[1] != nullptr) {
    auto text = convert(bound[1], "audio", to_text);
    if (!text) return nullptr;
    audio_text = std::move(*text);
  }
  std::string video_text = "encoded";
  if (bound[2] != nullptr) {
    auto text = convert(bound[2], "video", to_text);
    if (!text) return nullptr;
    video_text = std::move(*text);
  }
  engine::VoiceSettings settings;
  if (bound[3] != nullptr && bound[3] != Py_None) {
    const auto value = convert(bound[3], "audio_bitrate", to_i32);
    if (!value) return nullptr;
    settings.audio_bitrate = *value;
  }
  if (bound[4] != nullptr && bound[4] != Py_None) {
    const auto value = convert(bound[4], "video_bitrate", to_u32);
    if (!value) return nullptr;
    settings.video_bitrate = *value;
  }
  if (bound[5] != nullptr && bound[5] != Py_None) {
    const auto value = convert(bound[5], "video_fps", to_u32);
    if (!value) return nullptr;
    settings.video_fps = *value;
  }

  // Modes are checked only after every conversion, so a type error in any argument is reported
  // before an unknown mode name.
  const auto audio_mode = engine::parse_audio_mode(audio_text);
  if (!audio_mode) {
    return raise(PyExc_ValueError,
                 fmt::format("audio: {} (pcm, opus oder off)", debug_quoted(audio_text)));
  }
  const auto video_mode = engine::parse_video_mode(video_text);
  if (!video_mode) {
    return raise(PyExc_ValueError,
                 fmt::format("video: {} (encoded, rgba oder off)", debug_quoted(video_text)));
  }
  settings.audio_mode = *audio_mode;
  settings.video_mode = *video_mode;

  // The event sender goes into the session and the receiver into the object. Each failure from
  // here to start_engine returns before the object exists.
  auto [event_sender, event_receiver] = engine::make_event_channel();
  auto encoder = media::OpusEncoder::create(settings.audio_bitrate);
  if (!encoder) return raise(PyExc_RuntimeError, encoder.error().display());
  auto runtime = engine::make_runtime();
  if (!runtime) return raise(PyExc_RuntimeError, runtime.error());
  auto [command_sender, command_receiver] = engine::make_command_channel();
  auto session = engine::new_voice_session(*user, settings, std::move(*encoder),
                                           engine::EventSink(std::move(event_sender)));
  auto handle = engine::start_engine(std::move(*runtime), std::move(session),
                                     std::move(command_sender), std::move(command_receiver));
  if (!handle) return raise(PyExc_RuntimeError, handle.error());

  // The allocator is read from the type's slot instead of being called directly, and it runs only
  // once the engine is already running.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;  // `handle` shuts the engine down and joins it
  // Builds the fields in place, the construction that the explicit destructor call in
  // native_voice_dealloc undoes.
  new (reinterpret_cast<NativeVoiceObject*>(self)->storage)
      NativeVoiceFields{.engine = PoisonMutex<std::optional<engine::EngineHandle>>(
                            std::in_place, std::move(*handle)),
                        .events = PoisonMutex<engine::EventReceiver>(std::move(event_receiver))};
  return self;
}

// Clears the engine handle without locking, then destroys the fields, frees the memory through the
// type's free slot, and drops the reference each heap-type instance holds on its type.
void native_voice_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Exceptions from the engine reset are swallowed, since a dealloc slot has no way to report
  // them.
  try {
    // The engine first, so that it has left its channel before the queue is discarded.
    fields(self).engine.unguarded().reset();
  } catch (...) {
  }
  fields(self).~NativeVoiceFields();
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// ---- the class ----------------------------------------------------------------------------

#define FAST(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<name>))
#define NOARGS(name) noargs_entry<name>

// Each docstring opens with a signature line ending in the `--` marker, from which Python derives
// `__text_signature__`.
PyMethodDef methods[] = {
    {"next_event", FAST(next_event), METH_FASTCALL | METH_KEYWORDS,
     "next_event($self, timeout=0.1)\n--\n\n"
     "Nächstes Ereignis als `dict`; `None` nach `timeout` Sekunden ohne\n"
     "Ereignis, `{\"kind\": \"closed\"}` nach `close`. Gibt den GIL frei."},
    {"handle_event", FAST(handle_event), METH_FASTCALL | METH_KEYWORDS,
     "handle_event($self, json)\n--\n\n"
     "Ein Voice-Event vom Gateway (`Voice.event`) als JSON."},
    {"join", FAST(join), METH_FASTCALL | METH_KEYWORDS,
     "join($self, channel, muted, deafened)\n--\n\n"},
    {"leave", NOARGS(leave), METH_NOARGS, "leave($self)\n--\n\n"},
    {"set_state", FAST(set_state), METH_FASTCALL | METH_KEYWORDS,
     "set_state($self, muted, deafened)\n--\n\n"},
    {"set_video", FAST(set_video), METH_FASTCALL | METH_KEYWORDS,
     "set_video($self, screen, camera)\n--\n\n"},
    {"watch", FAST(watch), METH_FASTCALL | METH_KEYWORDS,
     "watch($self, user, source, watching)\n--\n\n"},
    {"push_audio", FAST(push_audio), METH_FASTCALL | METH_KEYWORDS,
     "push_audio($self, pcm)\n--\n\n"},
    {"push_opus", FAST(push_opus), METH_FASTCALL | METH_KEYWORDS,
     "push_opus($self, frame)\n--\n\n"},
    {"clear_audio", NOARGS(clear_audio), METH_NOARGS, "clear_audio($self)\n--\n\n"},
    {"push_video", FAST(push_video), METH_FASTCALL | METH_KEYWORDS,
     "push_video($self, source, keyframe, timestamp, width, height, codec, data)\n--\n\n"},
    {"push_image", FAST(push_image), METH_FASTCALL | METH_KEYWORDS,
     "push_image($self, source, width, height, rgba)\n--\n\n"},
    {"close", NOARGS(close), METH_NOARGS,
     "close($self)\n--\n\n"
     "Beendet die Engine; ist sie noch im Sprachraum, verlässt sie ihn vorher."},
    {nullptr, nullptr, 0, nullptr},
};

#undef FAST
#undef NOARGS

// Constructor entry that turns escaping C++ exceptions into Python exceptions, like fast_entry.
PyObject* native_voice_new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return native_voice_new(type, args, kwargs);
  } catch (...) {
    return internal_failure();
  }
}

// Non-const because the slot table stores it as a plain void pointer.
char class_doc[] =
    "NativeVoice(user, audio=\"pcm\", video=\"encoded\", audio_bitrate=None, "
    "video_bitrate=None, video_fps=None)\n--\n\n"
    "Die Engine. Ereignisse holt `next_event`.";

PyType_Slot slots[] = {
    {Py_tp_doc, class_doc},
    {Py_tp_new, reinterpret_cast<void*>(native_voice_new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_voice_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// basicsize covers the header plus the fields storage; itemsize is 0 because instances have a
// fixed size.
PyType_Spec spec = {
    "zandrel_chat_voice.NativeVoice",
    static_cast<int>(sizeof(NativeVoiceObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

// Cached in a static after the first success; if creation fails, nullptr is returned and the next
// call tries again.
PyTypeObject* native_voice_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace zandrel::python
