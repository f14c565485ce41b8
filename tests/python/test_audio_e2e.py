"""Audio between three engines through the test relay and the gateway emulator."""

from __future__ import annotations

import time

import numpy as np
import pytest

from gateway import Gateway
from relay import Impairment, Relay
from zandrel_chat_voice import NativeVoice

CHANNEL = 5
USERS = (11, 22, 33)
RATE = 48000
FRAME = 960


def tone(hz: float, frames: int, amplitude: float = 0.5) -> np.ndarray:
    t = np.arange(frames * FRAME) / RATE
    return (amplitude * np.sin(2 * np.pi * hz * t)).astype(np.float32)


def dominant_frequency(pcm: np.ndarray) -> float:
    spectrum = np.abs(np.fft.rfft(pcm * np.hanning(len(pcm))))
    return float(np.fft.rfftfreq(len(pcm), 1 / RATE)[np.argmax(spectrum)])


class Call:
    """Three engines in one voice channel, with every event stamped on arrival."""

    def __init__(self, relay: Relay, audio: str):
        self.gateway = Gateway(relay)
        self.voices = {user: NativeVoice(user, audio=audio) for user in USERS}
        for user, voice in self.voices.items():
            self.gateway.attach(user, voice)
        for voice in self.voices.values():
            voice.join(CHANNEL, False, False)
        ready = self.gateway.run_until(
            lambda: all(c.last("connected") for c in self.gateway.clients.values())
            and len(self.gateway.channels[CHANNEL].members) == len(USERS),
            timeout=20)
        assert ready, {u: c.kinds() for u, c in self.gateway.clients.items()}
        self.gateway.settle(quiet=0.5)
        self.stamped: dict[int, list[tuple[float, dict]]] = {user: [] for user in USERS}
        for client in self.gateway.clients.values():
            client.events.clear()

    def listen(self, seconds: float) -> None:
        """Pumps for `seconds`, stamping each event with the time it was read."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.gateway.pump(0.005)
            now = time.monotonic()
            for user, client in self.gateway.clients.items():
                self.stamped[user].extend((now, event) for event in client.events)
                client.events.clear()

    def events(self, user: int, kinds=None, sender: int | None = None) -> list[tuple[float, dict]]:
        return [(t, e) for t, e in self.stamped[user]
                if (kinds is None or e["kind"] in kinds)
                and (sender is None or e.get("user") == sender)]

    def close(self) -> None:
        for voice in self.voices.values():
            voice.close()


@pytest.fixture
def call_factory():
    made = []

    def make(audio: str = "pcm", impairment: Impairment | None = None) -> Call:
        relay = Relay(impairment=impairment)
        call = Call(relay, audio)
        made.append((relay, call))
        return call

    yield make
    for relay, call in made:
        call.close()
        relay.close()


def check_tone_reception(call: Call, speaker: int, listener: int, hz: float, frames: int,
                         min_share: float) -> None:
    """The listener played the speaker's tone without gaps, framed by speaking events."""
    stream = call.events(listener, ("audio", "speaking"), sender=speaker)
    kinds = [(e["kind"], e.get("speaking")) for _, e in stream]
    assert kinds[0] == ("speaking", True), kinds[:3]
    assert kinds[-1] == ("speaking", False), kinds[-3:]
    middle = kinds[1:-1]
    assert middle and all(k == ("audio", None) for k in middle), "a gap inside the burst"
    assert len(middle) >= min_share * frames

    samples = [np.frombuffer(e["pcm"], dtype="<f4") for _, e in stream[1:-1]]
    assert all(len(s) == FRAME for s in samples)
    pcm = np.concatenate(samples)
    assert abs(dominant_frequency(pcm) - hz) < 10

    # Speaking stops about 10 ticks after the last frame played.
    last_audio, stopped = stream[-2][0], stream[-1][0]
    assert 0.1 <= stopped - last_audio <= 1.0


def test_tone_arrives_at_the_other_engines_in_pcm_mode(call_factory):
    call = call_factory("pcm")
    speaker = USERS[0]
    call.voices[speaker].push_audio(tone(440, 50))
    call.listen(2.0)

    for listener in USERS[1:]:
        check_tone_reception(call, speaker, listener, 440, 50, min_share=1.0)
    assert call.events(speaker, ("audio", "speaking")) == []
    assert [e["kind"] for _, e in call.events(speaker, ("audio_idle",))] == ["audio_idle"]


def test_opus_mode_delivers_the_sent_packets_unchanged(call_factory):
    call = call_factory("opus")
    speaker = USERS[1]
    packets = [bytes([0x08, i, 0xAA, i ^ 0x55]) for i in range(20)]
    for packet in packets:
        call.voices[speaker].push_opus(packet)
    call.listen(1.2)

    for listener in (USERS[0], USERS[2]):
        received = [e["data"] for _, e in call.events(listener, ("opus",), sender=speaker)]
        assert received == packets
        speaking = [e["speaking"] for _, e in call.events(listener, ("speaking",), sender=speaker)]
        assert speaking == [True, False]


def test_audio_keeps_playing_through_ten_percent_loss(call_factory):
    call = call_factory("pcm", Impairment(drop=0.10, seed=7))
    speaker = USERS[2]
    call.voices[speaker].push_audio(tone(600, 100))
    call.listen(3.0)

    for listener in USERS[:2]:
        check_tone_reception(call, speaker, listener, 600, 100, min_share=0.9)


def test_muted_engine_holds_its_frames_until_unmuted(call_factory):
    call = call_factory("opus")
    speaker, listener = USERS[0], USERS[1]
    call.voices[speaker].set_state(True, False)
    packets = [bytes([0x08, i]) for i in range(10)]
    for packet in packets:
        call.voices[speaker].push_opus(packet)
    call.listen(0.5)
    assert call.events(listener, ("opus", "speaking"), sender=speaker) == []

    call.voices[speaker].set_state(False, False)
    call.listen(0.8)
    opus = call.events(listener, ("opus",), sender=speaker)
    assert [e["data"] for _, e in opus] == packets
    # Drained at the tick rate, not in one burst.
    assert opus[-1][0] - opus[0][0] >= 0.1
