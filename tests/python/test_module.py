import importlib
import inspect
import os
import sys

import zandrel_chat_voice
from zandrel_chat_voice import NativeVoice


def test_module_surface():
    assert zandrel_chat_voice.__doc__ == "Native Engine für `zandrel_chat.voice`."
    assert zandrel_chat_voice.__all__ == ["NativeVoice"]
    assert NativeVoice.__module__ == "zandrel_chat_voice"
    assert NativeVoice.__qualname__ == "NativeVoice"


def test_module_is_created_once_per_process():
    first = sys.modules.pop("zandrel_chat_voice")
    try:
        again = importlib.import_module("zandrel_chat_voice")
        assert again is first
        assert again.__all__.count("NativeVoice") >= 1
    finally:
        sys.modules["zandrel_chat_voice"] = first


def test_class_doc_and_signatures():
    assert NativeVoice.__doc__ == "Die Engine. Ereignisse holt `next_event`."
    assert str(inspect.signature(NativeVoice)) == (
        "(user, audio='pcm', video='encoded', audio_bitrate=None, video_bitrate=None,"
        " video_fps=None)"
    )
    expected = {
        "next_event": "($self, timeout=0.1)",
        "handle_event": "($self, json)",
        "join": "($self, channel, muted, deafened)",
        "leave": "($self)",
        "set_state": "($self, muted, deafened)",
        "set_video": "($self, screen, camera)",
        "watch": "($self, user, source, watching)",
        "push_audio": "($self, pcm)",
        "push_opus": "($self, frame)",
        "clear_audio": "($self)",
        "push_video": "($self, source, keyframe, timestamp, width, height, codec, data)",
        "push_image": "($self, source, width, height, rgba)",
        "close": "($self)",
    }
    for name, signature in expected.items():
        assert getattr(NativeVoice, name).__text_signature__ == signature, name
    assert NativeVoice.next_event.__doc__ == (
        "Nächstes Ereignis als `dict`; `None` nach `timeout` Sekunden ohne\n"
        "Ereignis, `{\"kind\": \"closed\"}` nach `close`. Gibt den GIL frei."
    )
    assert NativeVoice.close.__doc__ == (
        "Beendet die Engine; ist sie noch im Sprachraum, verlässt sie ihn vorher."
    )
    assert NativeVoice.join.__doc__ is None


def test_class_cannot_be_subclassed():
    try:
        type("Sub", (NativeVoice,), {})
    except TypeError:
        return
    raise AssertionError("NativeVoice accepted a subclass")


def engine_threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass
    return names.count("zandrel-voice")


def test_engine_thread_lives_from_construction_to_close_or_drop():
    before = engine_threads()
    voice = NativeVoice(1)
    assert engine_threads() == before + 1
    voice.close()
    assert engine_threads() == before
    voice = NativeVoice(2)
    voice.join(5, False, False)
    assert engine_threads() == before + 1
    del voice  # the destructor joins the thread before it returns
    assert engine_threads() == before
