"""A participant that the relay admitted to the channel but that is not in the MLS group
sends forged video fragments: a flood under made-up sender ids, a slow hold of made-up
streams, forged frames under a real member's sender id, a real frame's last fragment
copied with another header. The members keep hearing and seeing each other, a camera that
starts meanwhile gets through, what the forgeries make the members send stays bounded, and
a frame comes with the header its sender gave it or not at all."""

import os
import random
import threading
import time

import pytest

from gateway import Gateway
from relay import VIDEO_HEADER, Relay, video_fragment, video_header
from video_call import (CAMERA, INTRUDER, MEMBERS, Camera, Intruder, members_call, videos_from,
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


# The intruder reads the last fragment of a real frame off the relay and sends the victim a
# copy with another header, which completes the frame in place of the real fragment:
# (header change, whether the frame before was lost towards the victim).
COPIED_LAST_FRAGMENTS = {
    # Not to be taken for a keyframe that ends the loss.
    "keyframe_bit_after_a_loss": (lambda h: h._replace(flags=h.flags | 1), True),
    "other_timestamp": (lambda h: h._replace(timestamp=h.timestamp + 1234), False),
}


@pytest.mark.parametrize("case", COPIED_LAST_FRAGMENTS)
def test_copied_last_fragment_cannot_change_the_frames_header(call, case):
    gateway, relay = call
    change, lose_previous = COPIED_LAST_FRAGMENTS[case]
    sender, victim, bystander = MEMBERS
    sender_id = gateway.clients[sender].participant
    victim_id = gateway.clients[victim].participant
    intruder = Intruder(relay, record=True)
    try:
        camera = Camera(gateway, sender)  # several fragments a frame
        marks = {v: len(gateway.clients[v].events) for v in (victim, bystander)}
        camera.stream(5, intruder.drain)
        lost = camera.pushed if lose_previous else None
        copied = camera.pushed + (1 if lose_previous else 0)
        withheld = []

        def chosen(datagram: bytes, from_id: int, to_id: int) -> bool:
            if from_id == INTRUDER:
                return to_id == victim_id
            header = video_header(datagram)
            if (from_id, to_id) != (sender_id, victim_id) or header is None:
                return True
            unit = Camera.unit(header.timestamp)
            if unit == lost or (unit == copied and header.index == header.count - 1):
                withheld.append(header)
                return False
            return True

        relay.forward_filter = chosen
        while camera.pushed <= copied:
            camera.push()

        def last_fragment() -> bytes | None:
            intruder.drain()
            return next((d for d in intruder.recorded
                         if (h := video_header(d)).timestamp == Camera.timestamp(copied)
                         and h.index == h.count - 1), None)

        assert gateway.run_until(lambda: last_fragment() is not None, 2.0)
        real = last_fragment()
        requests = relay.stats(victim_id).received["H"]
        intruder.send(video_fragment(*change(video_header(real)),
                                     real[VIDEO_HEADER.size:]))
        wait_for_forged(gateway, relay, 1)
        # The camera holds its next frame until the victim has had time to ask.
        asked = gateway.run_until(lambda: relay.stats(victim_id).received["H"] > requests, 1.0)
        camera.stream(15, intruder.drain)
        gateway.settle(quiet=0.2)
        requested = relay.stats(victim_id).received["H"] - requests
    finally:
        intruder.close()

    assert copied not in camera.keyframes
    assert any(h.timestamp == Camera.timestamp(copied) for h in withheld)
    assert lost is None or any(h.timestamp == Camera.timestamp(lost) for h in withheld)
    videos = {v: videos_from(gateway, v, sender, marks[v]) for v in (victim, bystander)}
    for viewer, delivered in videos.items():
        # The header a video comes with is the one the camera pushed, which its
        # authenticated payload tells: the NAL type and the unit's fill byte.
        pushed = [(v["data"][4] == 0x65, Camera.timestamp(v["data"][5])) for v in delivered]
        assert [(v["keyframe"], v["timestamp"]) for v in delivered] == pushed, \
            (viewer, "delivered (keyframe, timestamp) pairs other than the camera pushed")
    units = [Camera.unit(v["timestamp"]) for v in videos[bystander]]
    assert units == list(range(camera.pushed)), f"the bystander delivered units {units}"
    units = [Camera.unit(v["timestamp"]) for v in videos[victim]]
    if not lose_previous:
        assert units == list(range(camera.pushed)), f"the victim delivered units {units}"
        assert requested == 0, f"the victim asked for {requested} keyframes"
        return
    # The frame after the loss is not delivered; the victim asks for a keyframe at once
    # and takes the stream up again from it.
    assert asked, "the victim asked for no keyframe"
    resumed = [u for u in units if u > copied]
    assert units == list(range(lost)) + resumed, f"the victim delivered units {units}"
    assert resumed and resumed[0] in camera.keyframes, (resumed, camera.keyframes)
    assert resumed == list(range(resumed[0], camera.pushed)), f"the victim delivered {units}"
