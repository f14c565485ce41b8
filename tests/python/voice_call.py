"""Helpers for calls between real engines on this machine: joining through the gateway
emulator, test tones, and measuring what was heard."""

from __future__ import annotations

import time

import numpy as np

from gateway import Gateway

SAMPLE_RATE = 48000
FRAME = 960  # samples in 20 ms


def tone(frequency: float, seconds: float, amplitude: float = 0.3) -> np.ndarray:
    t = np.arange(int(SAMPLE_RATE * seconds)) / SAMPLE_RATE
    return (amplitude * np.sin(2 * np.pi * frequency * t)).astype(np.float32)


def dominant_frequency(pcm: bytes) -> float | None:
    """The strongest frequency of little-endian float32 samples, in Hz."""
    samples = np.frombuffer(pcm, dtype="<f4")
    if len(samples) < FRAME:
        return None
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return float(np.argmax(spectrum) * SAMPLE_RATE / len(samples))


def heard(gateway: Gateway, listener: int, speaker: int, since: int = 0) -> bytes:
    """The PCM that `listener` received from `speaker`, from event index `since` on."""
    events = gateway.clients[listener].events[since:]
    return b"".join(e["pcm"] for e in events if e["kind"] == "audio" and e["user"] == speaker)


def join(gateway: Gateway, user: int, channel: int, timeout: float = 10.0) -> float:
    """Joins `user` and waits until its engine reports "connected" or "disconnected";
    returns the seconds from handing the Ready event to the engine until its "connected"
    event was read (waiting on that engine, so the read follows the event at once)."""
    client = gateway.clients[user]
    start = len(client.events)
    client.ready_at = client.connected_at = None

    def done() -> bool:
        return any(e["kind"] in ("connected", "disconnected") for e in client.events[start:])

    client.voice.join(channel, False, False)
    if not gateway.run_until(done, timeout, wait_on=user):
        raise AssertionError(f"user {user} neither connected nor failed within {timeout} s")
    connected = next(e for e in client.events[start:] if e["kind"] in ("connected", "disconnected"))
    if connected["kind"] != "connected":
        raise AssertionError(f"user {user} could not join: {connected}")
    return client.connected_at - client.ready_at


def speak(gateway: Gateway, speakers: dict[int, float], seconds: float) -> dict[int, int]:
    """Every speaker pushes its tone; the call runs for as long as the tones last plus a
    little; returns each listener's event index from before the tones."""
    marks = {user: len(c.events) for user, c in gateway.clients.items()}
    for user, frequency in speakers.items():
        gateway.clients[user].voice.push_audio(tone(frequency, seconds))
    deadline = time.monotonic() + seconds + 0.4
    while time.monotonic() < deadline:
        gateway.pump()
        time.sleep(0.005)
    return marks
