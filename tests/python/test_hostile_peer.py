"""A participant that the relay admitted to the channel but that is not in the MLS group
floods the call with forged video fragments; the members keep hearing and seeing each
other, and what the flood makes them send stays bounded."""

import os
import random
import socket
import threading
import time

import pytest

import zandrel_chat_voice
from gateway import Gateway
from relay import Relay, hello, new_ticket, video_fragment
from voice_call import dominant_frequency, heard, join, tone

CHANNEL = 11
TONES = {101: 440.0, 102: 660.0, 103: 880.0}
INTRUDER = 999
# The most streams an engine follows before one of their frames has opened.
UNPROVEN_STREAMS = 256


class Flood(threading.Thread):
    """Sends forged 'G' packets through the relay: a new random sender id each, 65535
    announced fragments, 1000 bytes of payload. Bounded in count and in time."""

    def __init__(self, relay: Relay, packets: int, seconds: float):
        super().__init__(name="flood", daemon=True)
        self.relay, self.packets, self.seconds = relay, packets, seconds
        self.sent = 0
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.connect((relay.host, relay.port))
        ticket = new_ticket()
        relay.admit(ticket, INTRUDER, CHANNEL)
        self._sock.settimeout(5)
        self._sock.send(hello(ticket))
        assert self._sock.recv(64)[0] == 0x42  # admitted
        self._sock.setblocking(False)

    def run(self) -> None:
        rng = random.Random(5)
        payload = os.urandom(1000)
        deadline = time.monotonic() + self.seconds
        while self.sent < self.packets and time.monotonic() < deadline:
            for _ in range(25):
                datagram = video_fragment(rng.getrandbits(32), 2, rng.getrandbits(32), 0,
                                          rng.getrandbits(1), rng.randrange(65535), 65535, payload)
                try:
                    self._sock.send(datagram)
                except BlockingIOError:
                    pass
                self.sent += 1
            time.sleep(0.005)
        self._sock.close()


@pytest.fixture
def call():
    relay = Relay()
    gateway = Gateway(relay)
    voices = []
    for user in TONES:
        voice = zandrel_chat_voice.NativeVoice(user)
        voices.append(voice)
        gateway.attach(user, voice)
    gateway.clients[101].voice.set_video(False, True)
    for user in TONES:
        join(gateway, user, CHANNEL)
    gateway.settle()
    yield gateway, relay
    for voice in voices:
        voice.close()
    relay.close()


def test_members_keep_hearing_and_seeing_each_other_through_a_flood(call):
    gateway, relay = call
    camera = gateway.clients[101].voice

    def push_unit(number):
        camera.push_video("camera", number == 0, 3000 * number, 640, 360, "avc1.42e033",
                          bytes([0, 0, 0, 1, 0x65]) + bytes([number % 256]) * 4000)
        gateway.pump()

    # The camera stream is established before the flood starts.
    push_unit(0)
    gateway.settle()
    marks = {user: len(c.events) for user, c in gateway.clients.items()}
    requests_before = {u: relay.stats(gateway.clients[u].participant).received["H"] for u in TONES}

    started = time.monotonic()
    flood = Flood(relay, packets=20000, seconds=3.0)
    flood.start()
    for user, frequency in TONES.items():
        gateway.clients[user].voice.push_audio(tone(frequency, 3.0))
    units = 1
    while flood.is_alive():
        push_unit(units)
        units += 1
        time.sleep(0.04)
    flood.join()
    gateway.settle(quiet=0.3)
    requests = {u: relay.stats(gateway.clients[u].participant).received["H"] - requests_before[u]
                for u in TONES}
    window = time.monotonic() - started

    assert flood.sent > 4 * UNPROVEN_STREAMS
    for listener in TONES:
        for speaker in TONES:
            if speaker != listener:
                pcm = heard(gateway, listener, speaker, marks[listener])
                assert dominant_frequency(pcm) == pytest.approx(TONES[speaker], abs=5)
    for viewer in (102, 103):
        videos = [e for e in gateway.clients[viewer].events[marks[viewer]:]
                  if e["kind"] == "video" and e["user"] == 101]
        # Every access unit arrives whole and in order, forged fragments or not.
        assert [v["timestamp"] for v in videos] == [3000 * i for i in range(1, units)]
    for user, sent in requests.items():
        # One request per followed stream per 500 ms at most, whatever the flood's size.
        assert sent <= UNPROVEN_STREAMS * (window / 0.5 + 1), (user, sent, window)
        assert not [e for e in gateway.clients[user].events if e["kind"] == "disconnected"]
