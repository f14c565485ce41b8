import threading
import time

import pytest

from zandrel_chat_voice import NativeVoice


@pytest.fixture
def voice():
    engine = NativeVoice(1)
    yield engine
    engine.close()


def take(voice, timeout=2.0):
    event = voice.next_event(timeout)
    assert event is not None, "no event arrived"
    return event


# ---- constructor ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1,), {}),
        ((1,), {"audio_bitrate": None, "video_bitrate": None, "video_fps": None}),
        ((2**64 - 1, "opus", "rgba", 64000, 0, 0), {}),
        ((0,), {"audio": "off", "video": "off", "audio_bitrate": -1000}),
    ],
)
def test_constructor_accepts(args, kwargs):
    NativeVoice(*args, **kwargs).close()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError,
         "NativeVoice.__new__() missing 1 required positional argument: 'user'"),
        ((1, 2, 3, 4, 5, 6, 7), {}, TypeError,
         "NativeVoice.__new__() takes from 1 to 6 positional arguments but 7 were given"),
        ((1,), {"colour": 1}, TypeError,
         "NativeVoice.__new__() got an unexpected keyword argument 'colour'"),
        ((1,), {"user": 1}, TypeError,
         "NativeVoice.__new__() got multiple values for argument 'user'"),
        (("1",), {}, TypeError, None),
        ((-1,), {}, OverflowError, None),
        ((2**64,), {}, OverflowError, None),
        ((1, None), {}, TypeError, None),
        ((1, "Opus"), {}, ValueError, 'audio: "Opus" (pcm, opus oder off)'),
        ((1, "pcm", "xyz"), {}, ValueError, 'video: "xyz" (encoded, rgba oder off)'),
        ((1, "x\"y", "xyz"), {}, ValueError, 'audio: "x\\"y" (pcm, opus oder off)'),
        ((1, "a\x85\x00\x7f"), {}, ValueError,
         'audio: "a\\u{85}\\0\\u{7f}" (pcm, opus oder off)'),
        ((1,), {"a\x00b": 1}, TypeError,
         "NativeVoice.__new__() got an unexpected keyword argument 'a\x00b'"),
        ((1,), {"audio_bitrate": 2**31}, OverflowError, "number too large to fit in target type"),
        ((1,), {"audio_bitrate": -2**31 - 1}, OverflowError,
         "number too small to fit in target type"),
        ((1,), {"video_fps": -1}, OverflowError, "number too small to fit in target type"),
        ((1,), {"video_bitrate": 2**32}, OverflowError, "number too large to fit in target type"),
        ((1,), {"video_bitrate": 2**70}, OverflowError, None),
        ((1,), {"audio_bitrate": 0}, RuntimeError, "Opus: invalid argument"),
    ],
)
def test_constructor_refuses(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        NativeVoice(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_constructor_wraps_type_errors_with_the_parameter_name():
    with pytest.raises(TypeError) as raised:
        NativeVoice(1, audio=None)
    assert str(raised.value).startswith("argument 'audio': ")
    assert isinstance(raised.value.__cause__, TypeError)
    # The first failing argument wins; later ones are not looked at.
    with pytest.raises(TypeError, match="^argument 'user'"):
        NativeVoice("x", audio=None)
    # With both modes wrong only the audio error is raised.
    with pytest.raises(ValueError, match="^audio: "):
        NativeVoice(1, "a", "b")


# ---- next_event and close ------------------------------------------------------------------


def test_next_event_timeouts(voice):
    assert voice.next_event(0) is None
    assert voice.next_event(-5) is None
    assert voice.next_event(float("nan")) is None
    start = time.monotonic()
    assert voice.next_event() is None
    assert 0.08 <= time.monotonic() - start < 1.0
    with pytest.raises(TypeError, match="^argument 'timeout': "):
        voice.next_event(None)
    with pytest.raises(OverflowError):
        voice.next_event(float("inf"))


def test_queued_event_is_returned_even_with_zero_timeout(voice):
    voice.leave()
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        event = voice.next_event(0)
        if event is not None:
            assert event == {"kind": "send", "message": '{"op":"leave_voice"}'}
            return
    raise AssertionError("leave_voice never arrived")


def test_close_leaves_the_channel_and_then_reports_closed():
    voice = NativeVoice(1)
    voice.join(7, False, True)
    assert voice.close() is None
    assert take(voice) == {
        "kind": "send",
        "message": '{"op":"join_voice","d":{"channel":7,"self_muted":false,"self_deafened":true}}',
    }
    assert take(voice) == {"kind": "send", "message": '{"op":"leave_voice"}'}
    assert take(voice) == {"kind": "disconnected", "channel": 7, "reason": "left", "detail": None}
    for _ in range(3):
        start = time.monotonic()
        assert voice.next_event(10) == {"kind": "closed"}
        assert time.monotonic() - start < 1
    assert voice.close() is None
    with pytest.raises(RuntimeError, match="^Voice-Verbindung ist geschlossen$"):
        voice.join(1, False, False)


def test_close_while_idle_emits_nothing_but_closed():
    voice = NativeVoice(1)
    voice.close()
    assert voice.next_event(1) == {"kind": "closed"}


def test_close_from_another_thread_wakes_a_waiting_reader():
    voice = NativeVoice(1)
    voice.join(3, False, False)
    assert take(voice)["kind"] == "send"
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(
        [voice.next_event(10), voice.next_event(10), voice.next_event(10)]))
    reader.start()
    time.sleep(0.05)
    voice.close()
    reader.join(5)
    assert not reader.is_alive()
    assert [event["kind"] for event in seen] == ["send", "disconnected", "closed"]


def test_dict_key_order():
    voice = NativeVoice(1)
    voice.join(2**64 - 1, True, False)
    voice.close()
    join = take(voice)
    assert list(join) == ["kind", "message"] and isinstance(join["message"], str)
    assert '"channel":18446744073709551615' in join["message"]
    take(voice)
    gone = take(voice)
    assert list(gone) == ["kind", "channel", "reason", "detail"]
    assert gone["channel"] == 2**64 - 1


# ---- command methods -----------------------------------------------------------------------


def test_commands_reach_the_engine_in_call_order(voice):
    for channel in range(1, 51):
        voice.join(channel, False, False)
    voice.set_state(True, False)
    voice.leave()
    messages = [take(voice)["message"] for _ in range(52)]
    for channel in range(1, 51):
        assert f'"channel":{channel},' in messages[channel - 1]
    assert messages[50] == (
        '{"op":"update_voice_state","d":{"self_muted":true,"self_deafened":false,'
        '"self_stream":false,"self_video":false}}'
    )
    assert messages[51] == '{"op":"leave_voice"}'
    assert take(voice) == {"kind": "disconnected", "channel": 50, "reason": "left", "detail": None}


def test_commands_from_several_threads_all_arrive(voice):
    def worker(base):
        for i in range(100):
            voice.join(base + i, False, False)

    threads = [threading.Thread(target=worker, args=(base,)) for base in (1000, 2000, 3000)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    channels = []
    for _ in range(300):
        message = take(voice)["message"]
        channels.append(int(message.split('"channel":')[1].split(",")[0]))
    for base in (1000, 2000, 3000):
        mine = [c for c in channels if base <= c < base + 100]
        assert mine == list(range(base, base + 100))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda v: v.join(1, 0, True), TypeError, "argument 'muted': 'int' object cannot be cast"),
        (lambda v: v.join(-1, False, True), OverflowError, None),
        (lambda v: v.join(1, False), TypeError,
         "NativeVoice.join() missing 1 required positional argument: 'deafened'"),
        (lambda v: v.join(), TypeError,
         "NativeVoice.join() missing 3 required positional arguments: "
         "'channel', 'muted', and 'deafened'"),
        (lambda v: v.join(1, True, True, True), TypeError,
         "NativeVoice.join() takes 3 positional arguments but 4 were given"),
        (lambda v: v.set_state(True, deafened=True, muted=False), TypeError,
         "NativeVoice.set_state() got multiple values for argument 'muted'"),
        (lambda v: v.watch(5, "Screen", True), ValueError,
         'unbekannte Videoquelle "Screen" (screen oder camera)'),
        (lambda v: v.watch(5, "c\x00\x9fd", True), ValueError,
         'unbekannte Videoquelle "c\\0\\u{9f}d" (screen oder camera)'),
        (lambda v: v.join(1, False, False, **{"x\x00y": 1}), TypeError,
         "NativeVoice.join() got an unexpected keyword argument 'x\x00y'"),
        (lambda v: v.watch(5, 1, True), TypeError, "argument 'source': "),
        (lambda v: v.push_opus("abc"), TypeError, "argument 'frame': "),
        (lambda v: v.push_opus([1, 256]), OverflowError, "number too large to fit in target type"),
        (lambda v: v.push_opus([-1]), OverflowError, "number too small to fit in target type"),
        (lambda v: v.push_opus(5), TypeError,
         "argument 'frame': 'int' object cannot be cast as 'Sequence'"),
        (lambda v: v.push_video("screen", True, 0, 70000, 1, "avc", b""), OverflowError,
         "number too large to fit in target type"),
        (lambda v: v.push_video("screen", True, -1, 1, 1, "avc", b""), OverflowError,
         "number too small to fit in target type"),
        (lambda v: v.push_image("camera", 3, 2, bytes(24)), ValueError,
         "Bildgröße 3x2: Breite und Höhe müssen gerade und größer 0 sein"),
        (lambda v: v.push_image("camera", 0, 2, b""), ValueError,
         "Bildgröße 0x2: Breite und Höhe müssen gerade und größer 0 sein"),
        (lambda v: v.push_image("camera", 2, 2, bytes(15)), ValueError,
         "15 Bytes passen nicht zu 2x2 RGBA"),
        (lambda v: v.push_image("camera", 2**32 - 2, 2**32 - 2, b""), ValueError,
         "0 Bytes passen nicht zu 4294967294x4294967294 RGBA"),
        (lambda v: v.push_audio("abc"), TypeError, None),
        (lambda v: v.push_audio(3), TypeError, "'int' object cannot be cast as 'Sequence'"),
        (lambda v: v.push_audio([1.0, "x"]), TypeError, None),
        (lambda v: v.leave(1), TypeError, None),
    ],
)
def test_method_argument_errors(voice, call, error, message):
    with pytest.raises(error) as raised:
        call(voice)
    if message is not None:
        assert str(raised.value).startswith(message)
    # A refused call sends nothing.
    assert voice.next_event(0.05) is None


def test_methods_accept_their_argument_kinds(voice):
    numpy = pytest.importorskip("numpy")
    voice.join(1, numpy.bool_(True), numpy.False_)
    voice.set_video(screen=False, camera=True)
    voice.watch(2**64 - 1, "camera", True)
    voice.push_opus(b"\x01\x02")
    voice.push_opus(bytearray(3))
    voice.push_opus([0, 255])
    voice.push_video("screen", False, 2**32 - 1, 65535, 0, "", b"")
    voice.push_image("camera", 2, 2, bytes(16))
    voice.clear_audio()
    assert '"self_muted":true' in take(voice)["message"]


def test_checks_after_close_come_in_order():
    voice = NativeVoice(1)
    voice.close()
    # Argument errors come before the closed check ...
    with pytest.raises(ValueError, match="^unbekannte Videoquelle"):
        voice.watch(1, "tv", True)
    # ... and the closed check before the image checks.
    with pytest.raises(RuntimeError, match="^Voice-Verbindung ist geschlossen$"):
        voice.push_image("camera", 3, 2, b"")
    for call in (voice.leave, voice.clear_audio, lambda: voice.push_audio([0.0]),
                 lambda: voice.set_video(True, True), lambda: voice.push_opus(b"")):
        with pytest.raises(RuntimeError, match="^Voice-Verbindung ist geschlossen$"):
            call()


# ---- push_audio ----------------------------------------------------------------------------


def test_push_audio_accepts_buffers_lists_and_bytes(voice):
    numpy = pytest.importorskip("numpy")
    voice.push_audio(numpy.zeros(960, dtype=numpy.float32))
    voice.push_audio(numpy.zeros((4, 480), dtype=numpy.float32)[:, ::2])  # strided, 2-D
    voice.push_audio(numpy.zeros(960, dtype=numpy.float32).astype("<f4"))
    voice.push_audio(numpy.zeros(960, dtype=numpy.float64))  # not float32: read as a sequence
    voice.push_audio([0.5] * 960)
    voice.push_audio(bytes(3840))
    voice.push_audio([2.0, -3.5, float("nan"), float("inf"), 1e300])
    voice.push_audio([])
    voice.join(1, False, False)
    assert take(voice)["kind"] == "send"  # the engine survived every push


def test_push_audio_on_a_non_native_float_buffer_reads_it_as_a_sequence(voice):
    numpy = pytest.importorskip("numpy")
    # Big-endian float32 has the wrong format for the buffer path; numpy still offers
    # it as a sequence of numbers, which works.
    voice.push_audio(numpy.zeros(10, dtype=">f4"))


# ---- handle_event --------------------------------------------------------------------------

ALL_KINDS = ("one of `ready`, `rejected`, `add_member`, `remove_member`, `commit`, `welcome`, "
             "`create_group`, `removed`, `moved`, `keyframe_request`")


def test_handle_event_reads_one_event_then_only_whitespace(voice):
    voice.join(4, False, False)
    take(voice)
    voice.handle_event('{"kind": "keyframe_request", "channel": 4, "source": "camera"}\n')
    assert take(voice) == {"kind": "keyframe_requested", "source": "camera"}
    # An event for another channel is accepted and does nothing.
    voice.handle_event('["keyframe_request", 5, "screen"]')
    assert voice.next_event(0.1) is None


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"kind":"removed","channel":1}{"kind":"removed","channel":1}',
         "Voice-Event: trailing characters at line 1 column 31"),
        ("", "Voice-Event: EOF while parsing a value at line 1 column 0"),
        ('{"channel":1}', "Voice-Event: missing field `kind` at line 1 column 13"),
        # A NUL from the text stays in the message, and so does all that follows it.
        ('{"kind":"\\u0000"}', f"Voice-Event: unknown variant `\x00`, expected {ALL_KINDS}"
                                " at line 1 column 16"),
        ('{"kind":"removed\\u0000"}', f"Voice-Event: unknown variant `removed\x00`, expected "
                                       f"{ALL_KINDS} at line 1 column 23"),
        ('["keyframe_request",1,"c\\u0000d"]',
         "Voice-Event: unknown variant `c\x00d`, expected `screen` or `camera`"),
        ('["moved","\\u0085\x85"]',
         'Voice-Event: invalid type: string "\\u{85}\\u{85}", expected u64'),
    ],
)
def test_handle_event_refusals_queue_nothing(voice, text, message):
    with pytest.raises(ValueError) as raised:
        voice.handle_event(text)
    assert str(raised.value) == message
    assert voice.next_event(0.05) is None


def test_handle_event_moved_reports_the_move(voice):
    voice.join(4, True, False)
    take(voice)
    voice.handle_event('{"kind":"moved","channel":4,"to":9}')
    assert take(voice) == {"kind": "moved", "channel": 4, "to": 9}


def test_handle_event_parse_error_beats_the_closed_check():
    voice = NativeVoice(1)
    voice.close()
    with pytest.raises(ValueError, match="^Voice-Event: "):
        voice.handle_event("{")
    with pytest.raises(RuntimeError, match="^Voice-Verbindung ist geschlossen$"):
        voice.handle_event('{"kind":"removed","channel":1}')
