"""A participant that the relay admitted to the channel but that is not in the MLS group
sends forged video fragments: a flood under made-up sender ids, a slow hold of made-up
streams, forged frames under a real member's sender id. The members keep hearing and
seeing each other, a camera that starts meanwhile gets through, and what the forgeries
make the members send stays bounded."""

import os
import random
import threading
import time

import pytest

from gateway import Gateway
from relay import Relay, video_fragment
from video_call import (CAMERA, MEMBERS, Camera, Intruder, members_call, videos_from,
                        wait_for_forged)
from voice_call import dominant_frequency, heard, tone

TONES = dict(zip(MEMBERS, (440.0, 660.0, 880.0)))
# The most streams an engine follows before one of their frames has opened.
UNPROVEN_STREAMS = 256
# Most unfinished frames an engine keeps per stream.
PARTIAL_FRAMES = 16


class Flood(threading.Thread):
    """Sends forged 'G' packets through the relay: a new random sender id each, 65535
    announced fragments, 1000 bytes of payload. Bounded in count and in time."""

    def __init__(self, relay: Relay, packets: int, seconds: float):
        super().__init__(name="flood", daemon=True)
        self.packets, self.seconds = packets, seconds
        self.sent = 0
        self._intruder = Intruder(relay)

    def run(self) -> None:
        rng = random.Random(5)
        payload = os.urandom(1000)
        deadline = time.monotonic() + self.seconds
        while self.sent < self.packets and time.monotonic() < deadline:
            for _ in range(25):
                self._intruder.send(video_fragment(
                    rng.getrandbits(32), CAMERA, rng.getrandbits(32), 0, rng.getrandbits(1),
                    rng.randrange(65535), 65535, payload))
                self.sent += 1
            time.sleep(0.005)
        self._intruder.close()


class Hold(threading.Thread):
    """Keeps as many made-up streams as an engine follows unproven alive at a low rate:
    one fragment of each per round, a round every `period` seconds. Any period under the
    engine's 10 s stream timeout holds them; a short one keeps the test short."""

    def __init__(self, relay: Relay, period: float, seconds: float):
        super().__init__(name="hold", daemon=True)
        self.period, self.seconds = period, seconds
        self.stop = threading.Event()
        rng = random.Random(7)
        # Far from the gateway's participant ids, which count up from 1.
        self.senders = rng.sample(range(1 << 16, 1 << 32), UNPROVEN_STREAMS)
        self._intruder = Intruder(relay)

    def run(self) -> None:
        payload = os.urandom(200)
        deadline = time.monotonic() + self.seconds
        rounds = 0
        while not self.stop.is_set() and time.monotonic() < deadline:
            for i, sender in enumerate(self.senders):
                # A new fragment of the same unfinished frame each round.
                self._intruder.send(video_fragment(sender, CAMERA, 1, 0, 0, rounds, 65535,
                                                   payload))
                if i % 32 == 31:
                    time.sleep(0.001)
            rounds += 1
            self.stop.wait(self.period)
        self._intruder.close()


@pytest.fixture
def call():
    yield from members_call()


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


def start_camera(gateway: Gateway, user: int, seconds: float) -> dict[int, int]:
    """Turns `user`'s camera on and streams until every other member has a video from it,
    or `seconds` passed; returns the videos each of them got."""
    camera = Camera(gateway, user)
    marks = {v: len(c.events) for v, c in gateway.clients.items() if v != user}
    gateway.clients[user].voice.set_video(False, True)
    camera.stream_until(lambda: all(videos_from(gateway, v, user, marks[v]) for v in marks),
                        seconds)
    return {v: len(videos_from(gateway, v, user, marks[v])) for v in marks}


def test_camera_started_during_a_flood_reaches_the_others(call):
    gateway, relay = call
    flood = Flood(relay, packets=10000, seconds=3.0)
    started = time.monotonic()
    flood.start()
    try:
        # By now every member follows as many forged streams as it will.
        wait_for_forged(gateway, relay, 4 * UNPROVEN_STREAMS)
        gateway.run_until(lambda: time.monotonic() - started >= 0.5, 1.0)
        seen = start_camera(gateway, 102, seconds=3.0)
    finally:
        flood.join()
    assert all(seen.values()), ("videos from 102 per viewer", seen)


def test_camera_started_during_a_slow_hold_reaches_the_others(call):
    gateway, relay = call
    hold = Hold(relay, period=1.0, seconds=6.0)
    hold.start()
    try:
        # Set up and refreshed once: every member follows the made-up streams, recently fed.
        wait_for_forged(gateway, relay, 2 * UNPROVEN_STREAMS)
        seen = start_camera(gateway, 102, seconds=2.0)
    finally:
        hold.stop.set()
        hold.join()
    assert all(seen.values()), ("videos from 102 per viewer", seen)


# One-time forged fragments under the camera's own sender id: their frame ids, from the
# newest real frame id the intruder read off the relay, and their flags byte.
FORGED_FRAMES = {
    # Ahead of every real frame for as long as a call lasts.
    "far_ahead": (lambda newest: range(0x7FFFFFF0, 0x80000000), 0),
    # The ids the camera's next frames will carry.
    "just_ahead": (lambda newest: [(newest + 1 + i) % 2**32 for i in range(PARTIAL_FRAMES)], 0),
    # Keyframes behind the real ids, near and far, down through 0 to just before the wrap:
    # what a camera that was set up again sends first, but never whole.
    "keyframes_behind": (
        lambda newest: [(newest - 1 - i) % 2**32 for i in range(2 * PARTIAL_FRAMES)], 1),
}


@pytest.mark.parametrize("case", FORGED_FRAMES)
def test_camera_recovers_from_forged_frames_under_its_sender_id(call, case):
    gateway, relay = call
    viewers = (102, 103)
    intruder = Intruder(relay)
    try:
        sender = gateway.clients[101].participant
        camera = Camera(gateway, 101, size=4000)  # several fragments a frame
        marks = {v: len(gateway.clients[v].events) for v in viewers}
        assert camera.stream_until(
            lambda: all(len(videos_from(gateway, v, 101, marks[v])) >= 5 for v in viewers), 5.0)
        intruder.drain_until_quiet()
        newest = intruder.newest[(sender, CAMERA)]

        frame_ids, flags = FORGED_FRAMES[case]
        forged = [video_fragment(sender, CAMERA, frame_id, 0, flags, 0, 2, os.urandom(300))
                  for frame_id in frame_ids(newest)]
        for datagram in forged:
            intruder.send(datagram)
        wait_for_forged(gateway, relay, len(forged))
        after = Camera.timestamp(camera.pushed)
        recovered = camera.stream_until(
            lambda: all(videos_from(gateway, v, 101, marks[v], after) for v in viewers), 2.0)
    finally:
        intruder.close()
    assert recovered, ("newest real frame id", newest, "units pushed", camera.pushed,
                       "videos from 101 since the forgery",
                       {v: len(videos_from(gateway, v, 101, marks[v], after)) for v in viewers})
