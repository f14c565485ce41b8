"""A camera that is turned off and on again numbers its frames from 0 again, starting
with a keyframe. Every viewer takes up the new run from that keyframe, whatever the
length of the old run; a viewer whose copy of the keyframe is lost or spoiled asks for
another; and nothing older than what a viewer delivered (a replayed keyframe, duplicates,
reordered packets) is delivered after it."""

import os
import time

import pytest

from gateway import Gateway
from relay import VIDEO_HEADER, Impairment, video_fragment, video_header
from video_call import (CAMERA, INTRUDER, SENDER, Camera, Intruder, members_call,
                        wait_for_forged)

VIEWERS = (102, 103)


@pytest.fixture
def call():
    yield from members_call()


class Deliveries:
    """The videos from SENDER that each viewer delivered since this was made, as (time
    the gateway's pump loop read it, unit, keyframe). Call update() after pumping."""

    def __init__(self, gateway: Gateway):
        self.gateway = gateway
        self._read = {v: len(gateway.clients[v].events) for v in VIEWERS}
        self.videos: dict[int, list[tuple[float, int, bool]]] = {v: [] for v in VIEWERS}

    def update(self) -> None:
        now = time.monotonic()
        for viewer, read in self._read.items():
            events = self.gateway.clients[viewer].events
            self.videos[viewer] += [(now, Camera.unit(e["timestamp"]), e["keyframe"])
                                    for e in events[read:]
                                    if e["kind"] == "video" and e["user"] == SENDER]
            self._read[viewer] = len(events)

    def units(self, viewer: int, start: int = 0) -> list[int]:
        return [unit for _, unit, _ in self.videos[viewer][start:]]


def camera_off(gateway: Gateway, seconds: float) -> None:
    gateway.clients[SENDER].voice.set_video(False, False)
    until = time.monotonic() + seconds
    gateway.run_until(lambda: time.monotonic() >= until, seconds + 1.0)


def camera_on(gateway: Gateway) -> None:
    """Sets the camera up again and waits until its engine asks the app for a keyframe,
    which the Camera answers with its next unit."""
    client = gateway.clients[SENDER]

    def requests() -> int:
        return sum(e["kind"] == "keyframe_requested" for e in client.events)

    before = requests()
    client.voice.set_video(False, True)
    assert gateway.run_until(lambda: requests() > before, 2.0, wait_on=SENDER), \
        "setting the camera up again asked for no keyframe"


def until_delivered(seen: Deliveries, unit: int, also=lambda: None):
    def done() -> bool:
        also()
        seen.update()
        return all(unit in seen.units(v) for v in VIEWERS)
    return done


def each_delivered_more(seen: Deliveries, marks: dict[int, int]):
    def done() -> bool:
        seen.update()
        return all(len(seen.videos[v]) > marks[v] for v in VIEWERS)
    return done


def ordered(units: list[int]) -> bool:
    return all(a < b for a, b in zip(units, units[1:]))


@pytest.mark.parametrize("run", [1, 8, 16, 17, 60])
def test_every_viewer_takes_up_a_restarted_camera_at_its_keyframe(call, run):
    gateway, _ = call
    camera = Camera(gateway, SENDER)
    seen = Deliveries(gateway)
    camera.stream(run, seen.update)
    assert gateway.run_until(until_delivered(seen, run - 1), 2.0), seen.videos

    marks = {v: len(seen.videos[v]) for v in VIEWERS}
    camera_off(gateway, 0.05)
    camera_on(gateway)
    first = camera.pushed
    camera.stream_until(each_delivered_more(seen, marks), 1.5)
    camera.stream(5, seen.update)
    gateway.settle(quiet=0.2)
    seen.update()

    assert first in camera.keyframes
    for viewer in VIEWERS:
        after = seen.videos[viewer][marks[viewer]:]
        assert after, (viewer, "delivered nothing of the new run")
        read_at, unit, keyframe = after[0]
        assert (unit, keyframe) == (first, True), (
            viewer, f"first video after the restart: unit {unit} (keyframe {keyframe}) "
                    f"{read_at - camera.pushed_at[first]:.2f} s after unit {first}, "
                    f"the new run's keyframe")
        assert read_at - camera.pushed_at[first] <= 1.0, (viewer, read_at - camera.pushed_at[first])
        units = seen.units(viewer, marks[viewer])
        assert units == list(range(first, camera.pushed)), f"{viewer} delivered units {units}"


@pytest.mark.parametrize("run", [8, 30])
@pytest.mark.parametrize("spoiler", ["lost_fragment", "forged_fragment"])
def test_viewer_that_cannot_complete_the_restart_keyframe_asks_for_another(call, spoiler, run):
    """The relay loses a fragment of the new run's keyframe on the way to the victim, or,
    while the camera is off, the intruder sends the victim alone a made-up first fragment
    of that keyframe: frame 0 with its timestamp, flags and fragment count. The first copy
    of a fragment is the one kept, so the real keyframe cannot open."""
    gateway, relay = call
    victim, bystander = VIEWERS
    victim_id = gateway.clients[victim].participant
    sender_id = gateway.clients[SENDER].participant
    intruder = Intruder(relay, record=True)
    try:
        camera = Camera(gateway, SENDER)
        seen = Deliveries(gateway)
        camera.stream(run, intruder.drain)
        assert gateway.run_until(until_delivered(seen, run - 1, intruder.drain), 2.0)
        intruder.drain_until_quiet()
        count = video_header(intruder.recorded[-1]).count  # fragments of every unit
        # The payload size of a real first fragment, so the forgery differs only in content.
        first_fragment = next(d for d in intruder.recorded if video_header(d).index == 0)
        size = len(first_fragment) - VIDEO_HEADER.size
        first = camera.pushed
        withheld = []

        def chosen(datagram: bytes, sender: int, target: int) -> bool:
            if sender == INTRUDER:
                return target == victim_id
            header = video_header(datagram)
            lost = (spoiler == "lost_fragment" and target == victim_id and header is not None
                    and (header.frame_id, header.timestamp, header.index)
                    == (0, Camera.timestamp(first), 1))
            if lost:
                withheld.append(header)
            return not lost

        relay.forward_filter = chosen
        marks = {v: len(seen.videos[v]) for v in VIEWERS}
        camera_off(gateway, 0.05)
        if spoiler == "forged_fragment":
            intruder.send(video_fragment(sender_id, CAMERA, 0, Camera.timestamp(first), 1, 0,
                                         count, os.urandom(size)))
            wait_for_forged(gateway, relay, 1)
        requests = relay.stats(victim_id).received["H"]
        camera_on(gateway)
        asked_at = []
        delivered = each_delivered_more(seen, marks)

        def watch() -> bool:
            intruder.drain()
            if not asked_at and relay.stats(victim_id).received["H"] > requests:
                asked_at.append(time.monotonic())
            return delivered()

        camera.stream_until(watch, 2.5)
        camera.stream(5, watch)
        gateway.settle(quiet=0.2)
        watch()
    finally:
        intruder.close()

    start = camera.pushed_at[first]
    assert first in camera.keyframes
    assert spoiler != "lost_fragment" or withheld, "the relay withheld nothing"
    new_run = seen.videos[victim][marks[victim]:]
    assert new_run, ("the victim delivered nothing of the new run; keyframe requests",
                     [round(t - start, 2) for t in asked_at])
    read_at, unit, keyframe = new_run[0]
    first_video = (f"first video of the new run: unit {unit} (keyframe {keyframe}), run from "
                   f"unit {first}, {read_at - start:.2f} s after the restart; keyframe "
                   f"requested after {[round(t - start, 2) for t in asked_at]} s")
    # A precondition, not the behaviour under test: the spoiler took effect, so the run's
    # first keyframe never opened at the victim.
    assert unit != first, first_video
    # Nothing of the new run before a keyframe of it, which comes within 2 s: another that
    # the victim asked for at once.
    assert keyframe, first_video
    assert read_at - start <= 2.0, read_at - start
    assert asked_at and asked_at[0] - start <= 0.5, (
        "keyframe requested after", [round(t - start, 2) for t in asked_at])
    units = seen.units(victim, marks[victim])
    assert ordered(units), f"the victim delivered units {units}"

    read_at, unit, keyframe = seen.videos[bystander][marks[bystander]]
    assert (unit, keyframe) == (first, True) and read_at - start <= 1.0
    units = seen.units(bystander, marks[bystander])
    assert units == list(range(first, camera.pushed)), f"the bystander delivered units {units}"


def test_replayed_keyframe_that_never_opened_is_not_delivered(call):
    """A keyframe loses a fragment on the way to the victim, whose stream then asks for and
    gets a newer one. About 30 frames later the intruder, who read every fragment of the
    lost keyframe off the relay, sends them all again."""
    gateway, relay = call
    victim = VIEWERS[0]
    victim_id = gateway.clients[victim].participant
    sender_id = gateway.clients[SENDER].participant
    intruder = Intruder(relay, record=True)
    try:
        camera = Camera(gateway, SENDER)
        seen = Deliveries(gateway)

        def each() -> None:
            intruder.drain()
            seen.update()

        camera.stream(5, each)
        lost = camera.pushed
        withheld = []

        def chosen(datagram: bytes, sender: int, target: int) -> bool:
            header = video_header(datagram)
            if (sender, target) == (sender_id, victim_id) and header is not None and \
                    (header.timestamp, header.index) == (Camera.timestamp(lost), 1):
                withheld.append(header)
                return False
            return True

        relay.forward_filter = chosen
        client = gateway.clients[SENDER]
        asked = sum(e["kind"] == "keyframe_requested" for e in client.events)
        gateway.keyframe_request(SENDER, "camera")
        assert gateway.run_until(
            lambda: sum(e["kind"] == "keyframe_requested" for e in client.events) > asked, 2.0)
        camera.stream(30, each)
        relay.forward_filter = None
        intruder.drain_until_quiet()

        assert lost in camera.keyframes and withheld
        assert lost not in seen.units(victim)
        assert any(u > lost and k for _, u, k in seen.videos[victim]), \
            "the victim's stream did not recover before the replay"
        replay = [d for d in intruder.recorded
                  if video_header(d).timestamp == Camera.timestamp(lost)]
        assert replay and len(replay) == video_header(replay[0]).count, "not the whole frame"
        for datagram in replay:
            intruder.send(datagram)
        wait_for_forged(gateway, relay, len(replay))
        camera.stream(10, each)
        gateway.settle(quiet=0.2)
        each()
    finally:
        intruder.close()

    for viewer in VIEWERS:
        units = seen.units(viewer)
        assert units.count(lost) == (viewer != victim), f"{viewer} delivered units {units}"
        assert ordered(units), f"{viewer} delivered units {units}"
    # The victim's stream, back since its new keyframe, keeps delivering every frame.
    units = seen.units(victim)
    recovery = next(u for _, u, k in seen.videos[victim] if u > lost and k)
    assert units[units.index(recovery):] == list(range(recovery, camera.pushed)), \
        f"{victim} delivered units {units}"


# The same 51 frames with the camera on throughout or set up again between runs.
SCHEDULES = {"without_restarts": [51], "with_restarts": [20, 1, 8, 17, 5]}
# What the relay does to every packet, drawn from its seeded generator.
IMPAIRMENTS = {
    "duplicates_and_reordering": dict(duplicate=0.3, reorder=0.3),
    # Every fragment's second copy comes after its frame is whole.
    "every_packet_twice": dict(duplicate=1.0),
}


@pytest.mark.parametrize("schedule", SCHEDULES)
@pytest.mark.parametrize("impairment", IMPAIRMENTS)
def test_duplicated_and_reordered_video_never_goes_back_across_restarts(call, impairment,
                                                                        schedule):
    gateway, relay = call
    relay.impairment = Impairment(**IMPAIRMENTS[impairment])
    requests = {v: relay.stats(gateway.clients[v].participant).received["H"] for v in VIEWERS}
    camera = Camera(gateway, SENDER)
    seen = Deliveries(gateway)
    starts = []
    for i, run in enumerate(SCHEDULES[schedule]):
        if i:
            # Longer than the relay holds a packet back: no old run's packet comes late.
            camera_off(gateway, 0.25)
            camera_on(gateway)
        starts.append(camera.pushed)
        camera.stream(run, seen.update)
    gateway.settle(quiet=0.3)
    seen.update()

    assert set(starts) <= set(camera.keyframes)
    for viewer in VIEWERS:
        units = seen.units(viewer)
        assert ordered(units), f"{viewer} delivered units {units}"
        # Nothing is lost: every frame of every run arrives whole.
        assert units == list(range(camera.pushed)), \
            f"{viewer} delivered units {units}; runs start at {starts}"
        # Reordering stays within one packet and frames have several, so no frame completes
        # before an earlier one: this traffic breaks no stream and needs no keyframe. One
        # request may fall while the very first keyframe is still arriving.
        asked = relay.stats(gateway.clients[viewer].participant).received["H"] - requests[viewer]
        assert asked <= 1, (viewer, asked)
