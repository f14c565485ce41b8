"""Video between real engines through the test relay: RGBA images encoded with H.264 on
one side, decoded pictures or the unchanged access units on the other, and recovery after
a lost frame through a keyframe request."""

import time

import numpy as np
import pytest

import zandrel_chat_voice
from gateway import Gateway
from relay import Relay
from voice_call import join

CHANNEL = 9
SENDER, RECEIVER = 201, 202
WIDTH, HEIGHT = 160, 96
# Mean absolute error per channel between a sent and a decoded picture. At 2.5 Mbit/s a
# smooth 160x96 picture comes back within a few levels; 6 leaves room for the colour
# conversions' rounding and the encoder's quantisation.
MAE_BOUND = 6.0


def picture(phase: int) -> np.ndarray:
    """A smooth RGBA test picture that drifts a little with `phase`."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    rgba = np.empty((HEIGHT, WIDTH, 4), np.uint8)
    rgba[..., 0] = (x * 255 // WIDTH + phase) % 256
    rgba[..., 1] = y * 255 // HEIGHT
    rgba[..., 2] = 128 + ((x + y + phase) % 64)
    rgba[..., 3] = 255
    return rgba


@pytest.fixture
def call():
    relay = Relay()
    gateway = Gateway(relay)
    voices = []

    def start(receiver_video):
        for user, video in ((SENDER, "off"), (RECEIVER, receiver_video)):
            voice = zandrel_chat_voice.NativeVoice(user, audio="off", video=video)
            voices.append(voice)
            gateway.attach(user, voice)
        gateway.clients[SENDER].voice.set_video(False, True)
        for user in (SENDER, RECEIVER):
            join(gateway, user, CHANNEL)
        gateway.settle()
        return gateway, relay

    yield start
    for voice in voices:
        voice.close()
    relay.close()


def push_pictures(gateway, count, first_phase=0, interval=0.04):
    sender = gateway.clients[SENDER].voice
    for i in range(count):
        sender.push_image("camera", WIDTH, HEIGHT, picture(first_phase + i).tobytes())
        gateway.pump()
        time.sleep(interval)
    gateway.settle(quiet=0.3)


def received(gateway, kind, since=0):
    return [e for e in gateway.clients[RECEIVER].events[since:]
            if e["kind"] == kind and e["user"] == SENDER]


def test_rgba_mode_receives_pictures_that_resemble_the_sent_ones(call):
    gateway, _ = call("rgba")
    push_pictures(gateway, 10)
    images = received(gateway, "image")
    assert len(images) >= 8
    for image in images:
        assert (image["source"], image["width"], image["height"]) == ("camera", WIDTH, HEIGHT)
        assert len(image["data"]) == WIDTH * HEIGHT * 4
    # The last picture matches the last one sent.
    got = np.frombuffer(images[-1]["data"], np.uint8).reshape(HEIGHT, WIDTH, 4).astype(int)
    sent = picture(9).astype(int)
    errors = np.abs(got - sent).reshape(-1, 4).mean(axis=0)
    assert all(errors[:3] < MAE_BOUND), errors
    assert errors[3] == 0


def test_encoded_mode_receives_the_access_units_unchanged(call):
    gateway, _ = call("encoded")
    sender = gateway.clients[SENDER].voice
    units = [bytes([0, 0, 0, 1, 0x65]) + bytes([i]) * (3000 * i + 7) for i in range(1, 5)]
    for i, unit in enumerate(units):
        sender.push_video("camera", i == 0, 1000 * i, 640, 360, "avc1.42e033", unit)
        gateway.pump()
    gateway.settle(quiet=0.3)
    videos = received(gateway, "video")
    assert [bytes(v["data"]) for v in videos] == units
    assert [v["keyframe"] for v in videos] == [True, False, False, False]
    assert [v["timestamp"] for v in videos] == [0, 1000, 2000, 3000]
    assert all((v["codec"], v["width"], v["height"]) == ("avc1.42e033", 640, 360) for v in videos)


def test_lost_frame_leads_to_keyframe_request_and_recovery(call):
    gateway, relay = call("rgba")
    push_pictures(gateway, 3)
    assert len(received(gateway, "image")) == 3
    requests_before = relay.stats(gateway.clients[SENDER].participant).forwarded["H"]
    keyframes_before = len([e for e in gateway.clients[SENDER].events
                            if e["kind"] == "keyframe_requested"])

    # Every fragment of the next frame is lost at the relay.
    relay.impairment.drop = 1.0
    sender_stats = relay.stats(gateway.clients[SENDER].participant)
    sent_before = sender_stats.received["G"]
    gateway.clients[SENDER].voice.push_image("camera", WIDTH, HEIGHT, picture(3).tobytes())
    assert gateway.run_until(
        lambda: relay.stats(gateway.clients[SENDER].participant).received["G"] > sent_before, 5)
    time.sleep(0.05)
    relay.impairment.drop = 0.0

    mark = len(gateway.clients[RECEIVER].events)
    push_pictures(gateway, 8, first_phase=4)
    # The receiver asked for a keyframe, the sender's engine reported it and produced one.
    assert relay.stats(gateway.clients[SENDER].participant).forwarded["H"] > requests_before
    assert len([e for e in gateway.clients[SENDER].events
                if e["kind"] == "keyframe_requested"]) > keyframes_before
    images = received(gateway, "image", mark)
    assert images, "the stream did not recover"
    got = np.frombuffer(images[-1]["data"], np.uint8).reshape(HEIGHT, WIDTH, 4).astype(int)
    errors = np.abs(got - picture(11).astype(int)).reshape(-1, 4).mean(axis=0)
    assert all(errors[:3] < MAE_BOUND), errors
