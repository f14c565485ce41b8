"""A member's camera runs while the member is on the relay without a group: it joins a
call with its camera already on while the gateway is slow to add it, or it is taken out of
the group, its camera starts over, and it is added back slowly. Nothing the camera gives
before the Welcome can go out. Its engine asks for no keyframe while it has no group and
asks once as it enters the group, so every viewer sees the member from the keyframe given
in answer, with nothing of before, no delta frame without the frame before it, and no
keyframe request of its own."""

from __future__ import annotations

import time
from dataclasses import dataclass

import numpy as np
import pytest

import zandrel_chat_voice
from gateway import Gateway
from relay import Relay
from video_call import CHANNEL, FRAME_INTERVAL, MEMBERS, Camera, delta_without_predecessor, \
    members_call, videos_from
from voice_call import join

JOINER = 103
VIEWERS = [user for user in MEMBERS if user != JOINER]  # 101 founds the group and commits
HOLD = 1.0    # seconds the gateway keeps the add back while the camera runs
AFTER = 2.0   # seconds the camera runs after the Welcome
# A joiner's unit fits one datagram: a viewer's new stream waits for a keyframe from its
# first fragment on, so a keyframe arriving over several ticks could draw a request that
# says nothing about when the joiner asked.
UNIT = 1000

# In image mode the picture carries its own number, one bit per 8x24 block, so a viewer
# that decodes it can tell which image it got.
WIDTH, HEIGHT, BITS = 64, 48, 16


class Pictures(Camera):
    """A camera in image mode: the engine's own encoder decides which images are
    keyframes and answers requests by itself."""

    def push(self) -> None:
        self.gateway.pump()
        bits = [(self.pushed >> b) & 1 for b in range(BITS)]
        blocks = np.array(bits, np.uint8).reshape(2, 8) * 255
        luma = np.kron(blocks, np.ones((HEIGHT // 2, WIDTH // 8), np.uint8))
        rgba = np.dstack([luma, luma, luma, np.full_like(luma, 255)])
        self.pushed_at.append(time.monotonic())
        self.client.voice.push_image("camera", WIDTH, HEIGHT, rgba.tobytes())
        self.pushed += 1


def picture_number(data: bytes) -> int:
    luma = np.frombuffer(data, np.uint8).reshape(HEIGHT, WIDTH, 4)[..., 1].astype(int)
    means = luma.reshape(2, HEIGHT // 2, 8, WIDTH // 8).mean(axis=(1, 3)).reshape(-1)
    return sum(1 << b for b, mean in enumerate(means) if mean > 128)


@dataclass
class Scene:
    gateway: Gateway
    relay: Relay
    camera: Camera
    marks: dict[int, int]  # per viewer, the event index from which the run is looked at

    def asks(self) -> int:
        """The keyframes the joiner's engine asked its app for on its own so far; it passes
        on every request that reached it through the relay too."""
        joiner = self.gateway.clients[JOINER]
        relayed = self.relay.stats(joiner.participant).forwarded["H"]
        return sum(e["kind"] == "keyframe_requested" for e in joiner.events) - relayed

    def requests_sent(self) -> dict[int, int]:
        """The keyframe requests each viewer sent through the relay so far."""
        return {v: self.relay.stats(self.gateway.clients[v].participant).received["H"]
                for v in VIEWERS}

    def deliveries(self, viewer: int) -> list[dict]:
        """The viewer's videos from the joiner since its mark, each with the unit it shows."""
        if isinstance(self.camera, Pictures):
            # The rgba viewer reads each picture's number; its timestamp names the unit.
            numbered = {e["timestamp"]: picture_number(e["data"])
                        for e in self.gateway.clients[VIEWERS[1]].events
                        if e["kind"] == "image" and e["user"] == JOINER}
            if viewer == VIEWERS[1]:
                return [{"unit": n, "keyframe": None} for n in numbered.values()]
            videos = videos_from(self.gateway, viewer, JOINER, self.marks[viewer])
            assert all(v["timestamp"] in numbered for v in videos), (
                viewer, "a video the image viewer did not decode")
            return [{"unit": numbered[v["timestamp"]], "keyframe": v["keyframe"]}
                    for v in videos]
        return [{"unit": Camera.unit(v["timestamp"]), "keyframe": v["keyframe"]}
                for v in videos_from(self.gateway, viewer, JOINER, self.marks[viewer])]


def wait_for_ask(scene: Scene, asked: int) -> None:
    assert scene.gateway.run_until(lambda: scene.asks() > asked, 2.0, wait_on=JOINER), \
        "setting the camera up asked for no keyframe"


def joining(mode: str, engines) -> Scene:
    """Two members in the call; the joiner comes with its camera on and reaches the relay,
    its add held. Its camera has given the run's first unit, a keyframe."""
    relay = engines.relay()
    gateway = Gateway(relay)
    viewer_modes = ["encoded", "rgba" if mode == "image" else "encoded"]
    for user, video in zip(VIEWERS, viewer_modes):
        gateway.attach(user, engines.voice(user, video))
        join(gateway, user, CHANNEL)
    gateway.settle()
    gateway.attach(JOINER, engines.voice(JOINER, "rgba" if mode == "image" else "encoded"))
    gateway.clients[JOINER].voice.set_video(False, True)
    camera = (Pictures(gateway, JOINER) if mode == "image"
              else Camera(gateway, JOINER, size=UNIT))
    scene = Scene(gateway, relay, camera, {v: 0 for v in VIEWERS})
    gateway.hold("add_member")
    join(gateway, JOINER, CHANNEL)
    wait_for_ask(scene, 0)
    camera.push()
    return scene


def added_back(engines) -> Scene:
    """All three in the call, the joiner's camera seen by both viewers; the joiner is
    taken out of the group, handed its Ready again with its add held, and its camera
    starts over and gives the new run's first unit, a keyframe."""
    gen = members_call(sender=JOINER)
    gateway, relay = next(gen)
    engines.later(gen)
    channel = gateway.channels[CHANNEL]
    camera = Camera(gateway, JOINER)
    assert camera.stream_until(
        lambda: all(videos_from(gateway, v, JOINER) for v in VIEWERS), 5.0)
    camera.stream(10)
    epoch = channel.epoch
    gateway.remove_from_group(CHANNEL, JOINER)
    assert camera.stream_until(lambda: channel.epoch == epoch + 1, 5.0)
    camera.stream(5)
    gateway.hold("add_member")
    gateway.add_back(CHANNEL, JOINER)
    gateway.settle(quiet=0.1)
    scene = Scene(gateway, relay, camera,
                  {v: len(gateway.clients[v].events) for v in VIEWERS})
    joiner = gateway.clients[JOINER].voice
    asked = scene.asks()
    joiner.set_video(False, False)
    joiner.set_video(False, True)
    wait_for_ask(scene, asked)
    camera.push()
    assert camera.keyframes[-1] == camera.pushed - 1
    return scene


class Engines:
    """What a test made, closed afterwards."""

    def __init__(self):
        self.voices, self.relays, self.calls = [], [], []

    def voice(self, user: int, video: str):
        self.voices.append(zandrel_chat_voice.NativeVoice(user, video=video))
        return self.voices[-1]

    def relay(self) -> Relay:
        self.relays.append(Relay())
        return self.relays[-1]

    def later(self, call) -> None:
        self.calls.append(call)

    def close(self) -> None:
        for voice in self.voices:
            voice.close()
        for relay in self.relays:
            relay.close()
        for call in self.calls:
            call.close()  # runs members_call's cleanup


@pytest.fixture
def engines():
    made = Engines()
    yield made
    made.close()


def start(case: str, engines) -> Scene:
    return added_back(engines) if case == "added_back" else joining(case, engines)


def welcome_after_hold(scene: Scene, hold: float) -> tuple[float, int]:
    """Runs the camera for `hold` seconds, lets the add through and runs it until the
    Welcome is handed to the joiner; returns when that was and the joiner's asks so far
    before it."""
    joiner = scene.gateway.clients[JOINER]
    welcomed_before = joiner.welcomed_at
    scene.camera.stream(round(hold / FRAME_INTERVAL))
    scene.gateway.pump()
    asked = scene.asks()
    scene.gateway.release()
    assert scene.camera.stream_until(lambda: joiner.welcomed_at != welcomed_before, 5.0), \
        "no Welcome"
    return joiner.welcomed_at, asked


@pytest.mark.parametrize("case", ["encoded", "image", "added_back"])
def test_a_camera_running_before_the_welcome_is_seen_from_the_keyframe_asked_on_entering(
        engines, case):
    scene = start(case, engines)
    camera = scene.camera
    asked = scene.asks()
    requests = scene.requests_sent()
    run_from = camera.pushed - 1  # the run's first unit

    welcomed_at, asked_before_welcome = welcome_after_hold(scene, HOLD)
    camera.stream(round(AFTER / FRAME_INTERVAL))
    scene.gateway.settle(quiet=0.2)

    welcomed_from = next(u for u, at in enumerate(camera.pushed_at) if at >= welcomed_at)
    assert asked_before_welcome == asked, "asked for keyframes that could not go out"
    assert scene.asks() - asked == 1, "entering the group asked for no keyframe, or again"
    if case != "image":
        # The app gave no keyframe but the run's first until it was asked on entering.
        answer = next(k for k in camera.keyframes if k > run_from)
        assert answer >= welcomed_from, (camera.keyframes, welcomed_from)
    for viewer in VIEWERS:
        videos = scene.deliveries(viewer)
        units = [v["unit"] for v in videos]
        assert units, (viewer, "saw nothing of the joiner")
        assert units[0] >= welcomed_from, (
            viewer, f"delivered units {units} given before the Welcome (unit {welcomed_from})")
        assert units == list(range(units[0], camera.pushed)), (
            viewer, "not every unit from the first one on", units)
        if videos[0]["keyframe"] is not None:
            assert videos[0]["keyframe"], (viewer, "first video is no keyframe", units[:3])
            assert delta_without_predecessor(
                [{"timestamp": Camera.timestamp(v["unit"]), "keyframe": v["keyframe"]}
                 for v in videos]) == []
        if case != "image":
            assert units[0] == answer, (viewer, "not from the keyframe asked for", units[:3])
    assert scene.requests_sent() == requests, "a viewer asked for a keyframe"
