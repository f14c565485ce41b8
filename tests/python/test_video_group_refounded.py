"""The gateway founds a channel's group again in the middle of a call, while every member
stays connected to the relay. Every member's camera keeps running throughout. The new
group starts at epoch 0 with its counters at 0, however far the old one had come; its
video still reaches every member soon after the last member joined it, in order, and
the members keep hearing each other. When the gateway is slow to add the members to the
new group, the frames sent in between are lost, and every stream goes on from a keyframe:
no delta frame comes without the frame before it."""

import time

import numpy as np
import pytest

import zandrel_chat_voice
from gateway import Gateway
from relay import Relay
from video_call import (CHANNEL, FRAME_INTERVAL, MEMBERS, Camera, delta_without_predecessor,
                        videos_from)
from voice_call import dominant_frequency, heard, join, tone

GUEST = 104
FOUNDER = 102  # founds the new group; 101 founded the old one
TONES = dict(zip(MEMBERS, (440.0, 660.0, 880.0)))
PAIRS = [(viewer, sender) for viewer in MEMBERS for sender in MEMBERS if viewer != sender]
WIDTH, HEIGHT = 64, 48
RECOVERY = 2.0  # seconds from the last join into the new group
GAP = 0.5  # a pause between two frames that says the stream broke


class Pictures:
    """A member's camera in rgba mode: a slowly drifting picture per push. The engine's
    encoder answers keyframe requests by itself."""

    def __init__(self, gateway: Gateway, user: int):
        self.voice = gateway.clients[user].voice
        self.pushed = 0
        y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
        self._base = np.stack([x * 4, y * 5, x + y, np.full_like(x, 255)], axis=-1)

    def push(self) -> None:
        rgba = self._base + [self.pushed, 0, 2 * self.pushed, 0]
        self.voice.push_image("camera", WIDTH, HEIGHT, (rgba % 256).astype(np.uint8).tobytes())
        self.pushed += 1


class Deliveries:
    """Every member's videos (or images) from every other member since this was made, as
    (time the pump loop read it, timestamp). Call update() after pumping."""

    def __init__(self, gateway: Gateway, kind: str):
        self.gateway, self.kind = gateway, kind
        self._read = {v: len(gateway.clients[v].events) for v in MEMBERS}
        self.seen: dict[tuple[int, int], list[tuple[float, int]]] = {p: [] for p in PAIRS}

    def update(self) -> None:
        now = time.monotonic()
        for viewer, read in self._read.items():
            events = self.gateway.clients[viewer].events
            for e in events[read:]:
                if e["kind"] == self.kind and (viewer, e["user"]) in self.seen:
                    self.seen[(viewer, e["user"])].append((now, e["timestamp"]))
            self._read[viewer] = len(events)

    def after(self, pair: tuple[int, int], since: float) -> list[tuple[float, int]]:
        return [d for d in self.seen[pair] if d[0] >= since]


def back_since(deliveries: list[tuple[float, int]], since: float,
               stopped: float) -> float | None:
    """Seconds after `since` from which the deliveries ran on without a break until the
    cameras `stopped` (0 if they never broke after it), or None if they did not."""
    if not deliveries or deliveries[-1][0] < stopped - GAP:
        return None
    start = deliveries[-1][0]
    for (earlier, _), (later, _) in zip(reversed(deliveries[:-1]), reversed(deliveries)):
        if later - earlier > GAP:
            break
        start = earlier
    return round(max(0.0, start - since), 2)


def run(gateway: Gateway, cameras: list, seen: Deliveries, seconds: float,
        done=lambda: False) -> bool:
    """Every camera pushes a picture every 40 ms while every engine is read, until `done()`
    holds or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    next_push = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_push:
            for camera in cameras:
                camera.push()
            next_push = now + FRAME_INTERVAL
        gateway.pump()
        seen.update()
        if done():
            return True
        if now >= deadline:
            return False
        time.sleep(0.005)


@pytest.fixture
def relay():
    relay = Relay()
    yield relay
    relay.close()


@pytest.fixture
def engines():
    made = []

    def make(user: int, video: str):
        made.append(zandrel_chat_voice.NativeVoice(user, video=video))
        return made[-1]

    yield make
    for voice in made:
        voice.close()


def start_call(relay: Relay, engines, video: str) -> Gateway:
    """The members join CHANNEL through `relay`, each with its camera on."""
    gateway = Gateway(relay)
    for user in MEMBERS:
        gateway.attach(user, engines(user, video))
        gateway.clients[user].voice.set_video(False, True)
    for user in MEMBERS:
        join(gateway, user, CHANNEL)
    return gateway


def joiners(gateway: Gateway) -> list:
    return [gateway.clients[u] for u in MEMBERS if u != FOUNDER]


def all_joined_since(gateway: Gateway, since: float):
    """Whether every member is in the channel's group again, the joiners by a Welcome
    handed to them after `since`."""
    channel = gateway.channels[CHANNEL]
    return lambda: (len(channel.members) == len(MEMBERS)
                    and all((c.welcomed_at or 0) > since for c in joiners(gateway)))


def assert_every_stream_back(gateway: Gateway, seen: Deliveries, last_join: float,
                             stopped: float, video: str) -> None:
    """Every pair's video ran on for good within RECOVERY of the last join, in order, and
    (where deliveries say whether they are keyframes) no delta frame came without the
    frame sent before it."""
    recovery = {pair: back_since(seen.seen[pair], last_join, stopped) for pair in PAIRS}
    assert all(t is not None and t <= RECOVERY for t in recovery.values()), (
        f"seconds from the last join until video was back for good, per (viewer, sender): "
        f"{recovery}")
    for pair in PAIRS:
        stamps = [stamp for _, stamp in seen.seen[pair]]
        assert all(a < b for a, b in zip(stamps, stamps[1:])), (pair, "out of order", stamps)
        if video == "encoded":
            # Every video since the cameras started.
            assert delta_without_predecessor(videos_from(gateway, *pair)) == [], (
                pair, "delta frames delivered without the frame before them")


# How far the old group came: whether a fourth member joined and left (epoch 4 instead of
# the 2 that three members reach again), and how long the cameras ran in its last epoch.
OLD_GROUPS = {
    # Its counters end well above what the new group's reach within the recovery bound.
    "same_epoch_higher_counters": (False, 4.0),
    "higher_epoch": (True, 1.0),
}


# Each old group, founder's event and video mode together with each other of them.
@pytest.mark.parametrize("old_group, founded_by, video", [
    ("same_epoch_higher_counters", "create_group", "encoded"),
    ("same_epoch_higher_counters", "ready", "rgba"),
    ("higher_epoch", "create_group", "rgba"),
    ("higher_epoch", "ready", "encoded"),
])
def test_video_of_a_group_founded_again_reaches_every_member(relay, engines, old_group,
                                                             founded_by, video):
    guest_joins, old_run = OLD_GROUPS[old_group]
    gateway = start_call(relay, engines, video)
    channel = gateway.channels[CHANNEL]
    if guest_joins:
        gateway.attach(GUEST, engines(GUEST, "off"))
        join(gateway, GUEST, CHANNEL)
        assert gateway.run_until(lambda: channel.epoch == 3, 5.0)
        gateway.clients[GUEST].voice.leave()
        assert gateway.run_until(lambda: channel.epoch == 4, 5.0)
    gateway.settle()
    assert channel.epoch == (4 if guest_joins else 2)

    if video == "rgba":
        cameras, seen = [Pictures(gateway, u) for u in MEMBERS], Deliveries(gateway, "image")
    else:
        cameras, seen = [Camera(gateway, u) for u in MEMBERS], Deliveries(gateway, "video")
    run(gateway, cameras, seen, old_run)
    assert all(seen.seen[pair] for pair in PAIRS), "no video in the old group"

    refounded_at = time.monotonic()
    gateway.refound_group(CHANNEL, FOUNDER, via_ready=founded_by == "ready")
    assert run(gateway, cameras, seen, 5.0, all_joined_since(gateway, refounded_at)), (
        "new group", channel.members)
    last_join = max(c.welcomed_at for c in joiners(gateway))
    marks = {u: len(gateway.clients[u].events) for u in MEMBERS}
    for user, frequency in TONES.items():
        gateway.clients[user].voice.push_audio(tone(frequency, 1.0))
    run(gateway, cameras, seen, RECOVERY + 1.0)
    stopped = time.monotonic()
    gateway.settle(quiet=0.2)
    seen.update()

    assert channel.epoch == 2
    assert_every_stream_back(gateway, seen, last_join, stopped, video)
    if video == "encoded":
        for viewer, sender in PAIRS:
            # Once the new group has settled, nothing is missed.
            pushed = cameras[MEMBERS.index(sender)].pushed
            units = [Camera.unit(stamp)
                     for _, stamp in seen.after((viewer, sender), last_join + RECOVERY)]
            assert units and units == list(range(units[0], pushed)), ((viewer, sender), units)
    for listener in MEMBERS:
        for speaker in MEMBERS:
            if speaker != listener:
                pcm = heard(gateway, listener, speaker, marks[listener])
                assert dominant_frequency(pcm) == pytest.approx(TONES[speaker], abs=5), \
                    (listener, speaker)


HOLD = 1.0  # seconds the gateway keeps the new group's adds back


# What the gateway keeps back while the cameras run: the key packages on their way to the
# founder (its add_member events), or the Welcomes and with them the commits that follow.
@pytest.mark.parametrize("held, founded_by", [
    (("add_member",), "create_group"),
    (("welcome", "commit"), "ready"),
])
def test_frames_lost_between_the_groups_end_at_a_keyframe(relay, engines, held, founded_by):
    gateway = start_call(relay, engines, "encoded")
    gateway.settle()
    channel = gateway.channels[CHANNEL]
    cameras, seen = [Camera(gateway, u) for u in MEMBERS], Deliveries(gateway, "video")
    run(gateway, cameras, seen, 1.0)
    assert all(seen.seen[pair] for pair in PAIRS), "no video in the old group"

    gateway.hold(*held)
    gateway.refound_group(CHANNEL, FOUNDER, via_ready=founded_by == "ready")
    held_from = [camera.pushed for camera in cameras]
    run(gateway, cameras, seen, HOLD)
    held_until = [camera.pushed for camera in cameras]
    released_at = time.monotonic()
    gateway.release()
    assert run(gateway, cameras, seen, 5.0, all_joined_since(gateway, released_at)), (
        "new group", channel.members)
    last_join = max(c.welcomed_at for c in joiners(gateway))
    run(gateway, cameras, seen, RECOVERY + 1.0)
    stopped = time.monotonic()
    gateway.settle(quiet=0.2)
    seen.update()

    assert channel.epoch == 2 and len(channel.members) == len(MEMBERS)
    assert_every_stream_back(gateway, seen, last_join, stopped, "encoded")
    for viewer, sender in PAIRS:
        if FOUNDER in (viewer, sender):
            # Nothing sent between the groups' two sides opened.
            units = {Camera.unit(stamp) for _, stamp in seen.seen[(viewer, sender)]}
            index = MEMBERS.index(sender)
            assert not units & set(range(held_from[index], held_until[index])), (
                (viewer, sender), sorted(units))
    for camera in cameras:
        # Every camera's stream broke somewhere once the groups parted, and the requests
        # reached the camera. Requests made during the hold meet this already, so it does
        # not show a request after the join: that every stream came back from a keyframe
        # after it, with no delta frame before, is what assert_every_stream_back shows.
        assert any(unit >= held_from[MEMBERS.index(camera.client.user)]
                   for unit in camera.keyframes), (camera.client.user, camera.keyframes)
