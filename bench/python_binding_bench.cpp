// The binding's hot calls as Python makes them: push_audio with a 960-sample float32 array,
// and fetching "audio" events (960 samples) as dicts the way next_event does.
#include <Python.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/event_channel.h"
#include "python/event_dict.h"
#include "python/poison_mutex.h"

PyMODINIT_FUNC PyInit_zandrel_chat_voice(void);

namespace {

using namespace zandrel;

// Starts the interpreter once, with the binding compiled in and numpy from the venv.
void ensure_python() {
  static bool started = [] {
    PyImport_AppendInittab("zandrel_chat_voice", PyInit_zandrel_chat_voice);
    Py_Initialize();
    PyObject* site = PyImport_ImportModule("site");
    PyObject* done = PyObject_CallMethod(site, "addsitedir", "s", ZANDREL_SITE_PACKAGES);
    if (done == nullptr) PyErr_Print();
    Py_XDECREF(done);
    Py_XDECREF(site);
    return true;
  }();
  benchmark::DoNotOptimize(started);
}

PyObject* import_attr(const char* module, const char* name) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) {
    PyErr_Print();
    std::abort();
  }
  PyObject* attr = PyObject_GetAttrString(m, name);
  Py_DECREF(m);
  return attr;
}

void PushAudioNumpy960(benchmark::State& state) {
  ensure_python();
  PyObject* native_voice = import_attr("zandrel_chat_voice", "NativeVoice");
  PyObject* voice = PyObject_CallFunction(native_voice, "i", 1);
  PyObject* zeros = import_attr("numpy", "zeros");
  PyObject* samples = PyObject_CallFunction(zeros, "is", 960, "float32");
  PyObject* push = PyObject_GetAttrString(voice, "push_audio");
  PyObject* args = PyTuple_Pack(1, samples);
  // Batches of one second of audio; between batches (untimed) the engine catches up, as it
  // does in a real call, so the pushes reuse memory instead of piling up without end.
  constexpr int batch = 50;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      PyObject* result = PyObject_Call(push, args, nullptr);
      if (result == nullptr) {
        PyErr_Print();
        std::abort();
      }
      Py_DECREF(result);
    }
    state.PauseTiming();
    PyObject* left = PyObject_CallMethod(voice, "leave", nullptr);
    Py_XDECREF(left);
    PyObject* event = PyObject_CallMethod(voice, "next_event", "d", 5.0);
    Py_XDECREF(event);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  PyObject* closed = PyObject_CallMethod(voice, "close", nullptr);
  Py_XDECREF(closed);
  Py_DECREF(args);
  Py_DECREF(push);
  Py_DECREF(samples);
  Py_DECREF(zeros);
  Py_DECREF(voice);
  Py_DECREF(native_voice);
}
BENCHMARK(PushAudioNumpy960);

// handle_event with a commit event whose base64 field holds 64 KiB, for a channel the
// engine is not in (so the engine only drops it).
void HandleEventCommit64KiB(benchmark::State& state) {
  ensure_python();
  PyObject* native_voice = import_attr("zandrel_chat_voice", "NativeVoice");
  PyObject* voice = PyObject_CallFunction(native_voice, "i", 1);
  std::string base64;
  for (int i = 0; i < 65536 / 3; ++i) base64 += "QUJD";  // "ABC" repeated
  base64 += "QQ==";
  const std::string json =
      R"({"kind":"commit","channel":5,"sender":9,"commit":")" + base64 + R"("})";
  PyObject* text = PyUnicode_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
  PyObject* handle = PyObject_GetAttrString(voice, "handle_event");
  PyObject* args = PyTuple_Pack(1, text);
  for (auto _ : state) {
    PyObject* result = PyObject_Call(handle, args, nullptr);
    if (result == nullptr) {
      PyErr_Print();
      std::abort();
    }
    Py_DECREF(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
  PyObject* closed = PyObject_CallMethod(voice, "close", nullptr);
  Py_XDECREF(closed);
  Py_DECREF(args);
  Py_DECREF(handle);
  Py_DECREF(text);
  Py_DECREF(voice);
  Py_DECREF(native_voice);
}
BENCHMARK(HandleEventCommit64KiB);

// next_event called from Python on queued "send" events (what the engine emits without a
// relay), including the method call and its argument handling.
void NextEventSendFromPython(benchmark::State& state) {
  ensure_python();
  PyObject* native_voice = import_attr("zandrel_chat_voice", "NativeVoice");
  PyObject* voice = PyObject_CallFunction(native_voice, "i", 1);
  PyObject* join = PyObject_GetAttrString(voice, "join");
  PyObject* next = PyObject_GetAttrString(voice, "next_event");
  PyObject* join_args = Py_BuildValue("(iOO)", 7, Py_False, Py_False);
  PyObject* next_args = Py_BuildValue("(d)", 1.0);
  constexpr int batch = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) Py_XDECREF(PyObject_Call(join, join_args, nullptr));
    state.ResumeTiming();
    for (int i = 0; i < batch; ++i) {
      PyObject* event = PyObject_Call(next, next_args, nullptr);
      if (event == nullptr || event == Py_None) std::abort();
      Py_DECREF(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  PyObject* closed = PyObject_CallMethod(voice, "close", nullptr);
  Py_XDECREF(closed);
  Py_DECREF(next_args);
  Py_DECREF(join_args);
  Py_DECREF(next);
  Py_DECREF(join);
  Py_DECREF(voice);
  Py_DECREF(native_voice);
}
BENCHMARK(NextEventSendFromPython)->Unit(benchmark::kMillisecond);

// The body of next_event for a queued event: drop the interpreter lock, take the event
// lock, receive, give both back, convert to a dict.
void NextEventAudio960(benchmark::State& state) {
  ensure_python();
  auto [sender, receiver] = engine::make_event_channel();
  python::PoisonMutex<engine::EventReceiver> events(std::move(receiver));
  constexpr int batch = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) {
      sender.send(engine::EngineEvent::Audio{42, std::vector<float>(960, 0.5f)});
    }
    state.ResumeTiming();
    for (int i = 0; i < batch; ++i) {
      std::optional<engine::EventReceiver::Received> received;
      Py_BEGIN_ALLOW_THREADS
      {
        auto guard = events.lock();
        received =
            guard->receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      }
      Py_END_ALLOW_THREADS
      PyObject* dict = python::event_to_dict(std::move(*received->event));
      if (dict == nullptr) std::abort();
      Py_DECREF(dict);
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(NextEventAudio960)->Unit(benchmark::kMillisecond);

}  // namespace
