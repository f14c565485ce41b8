"""A member is removed from the channel's group and added back while it stays connected to
the relay. What its camera gave while it had no group was not sent, but the application
predicts its next frames from those: every viewer must see the gap, ask for a keyframe and
go on from it, and never decode a frame on frames it never had. The camera sends a keyframe
first and afterwards only when asked."""

from typing import Callable

import pytest

from gateway import Gateway
from video_call import CHANNEL, FRAME_INTERVAL, MEMBERS, Camera, delta_without_predecessor, \
    members_call, videos_from

COMMITTER = 101  # the first to join: it founds the group and commits for it
READDED = 103
VIEWERS = [user for user in MEMBERS if user != READDED]
RECOVERY = 2.0  # seconds from the Welcome that adds the member back

Wait = Callable[[Callable[[], bool], float], bool]  # pumps until done() or the timeout


@pytest.fixture
def call():
    yield from members_call(sender=READDED)


def take_out(gateway: Gateway, wait: Wait) -> None:
    channel = gateway.channels[CHANNEL]
    epoch = channel.epoch
    gateway.remove_from_group(CHANNEL, READDED)
    # Once the commit has reached the member, it has taken its removal in before it handles
    # the units pushed from here on.
    assert wait(lambda: channel.epoch == epoch + 1, 5.0)
    assert READDED not in channel.members


def add_back(gateway: Gateway, wait: Wait) -> float:
    """Adds the member back; returns when its Welcome was handed to it. Units pushed after
    that are encrypted in the group it was added back to."""
    member = gateway.clients[READDED]
    welcomed_before = member.welcomed_at
    gateway.add_back(CHANNEL, READDED)
    assert wait(lambda: member.welcomed_at != welcomed_before, 5.0)
    return member.welcomed_at


def assert_seen_again_from_a_keyframe(gateway: Gateway, camera: Camera, without_group: range,
                                      readded_at: float) -> None:
    readded_from = next(u for u, at in enumerate(camera.pushed_at) if at >= readded_at)
    for viewer in VIEWERS:
        videos = videos_from(gateway, viewer, READDED)
        units = [Camera.unit(v["timestamp"]) for v in videos]
        assert not set(units) & set(without_group), (
            viewer, "delivered what was given with no group", units)
        assert delta_without_predecessor(videos) == [], (
            viewer, "delta frames delivered without the frame before them")
        after = [v for v in videos if Camera.unit(v["timestamp"]) >= readded_from]
        assert after and after[0]["keyframe"], (viewer, "not back from a keyframe", units)
        first = Camera.unit(after[0]["timestamp"])
        assert camera.pushed_at[first] - readded_at <= RECOVERY, (viewer, "back too late")
        assert [Camera.unit(v["timestamp"]) for v in after] == list(range(first, camera.pushed)), (
            viewer, "not every unit since the keyframe")


def test_a_member_added_back_is_seen_again_from_a_keyframe(call):
    """The camera keeps running throughout."""
    gateway, _ = call
    channel = gateway.channels[CHANNEL]
    camera = Camera(gateway, READDED)
    assert channel.committer == COMMITTER
    assert camera.stream_until(
        lambda: all(videos_from(gateway, viewer, READDED) for viewer in VIEWERS), 5.0)
    camera.stream(10)

    epoch = channel.epoch
    take_out(gateway, camera.stream_until)
    removed_from = camera.pushed
    camera.stream(25)
    removed_until = camera.pushed

    readded_at = add_back(gateway, camera.stream_until)
    camera.stream(int((RECOVERY + 1.0) / FRAME_INTERVAL))
    gateway.settle(quiet=0.2)
    assert READDED in channel.members and channel.epoch == epoch + 2
    assert_seen_again_from_a_keyframe(gateway, camera, range(removed_from, removed_until),
                                      readded_at)


def test_a_camera_restarted_while_out_of_the_group_is_seen_again_from_a_keyframe(call):
    """While the member is out, its camera is turned off and on and gives exactly as many
    units as the run before, a keyframe first: the new run's ids reach the old run's next
    one with no frame of the new run sent. The camera then waits for the Welcome and goes on
    with a delta frame, which carries that id and opens as the member's first frame of a
    later epoch, as the old run's next frame would."""
    gateway, _ = call
    channel = gateway.channels[CHANNEL]
    member = gateway.clients[READDED]
    camera = Camera(gateway, READDED)
    # Its sender was set up at the relay handshake, so the old run's ids are the units.
    assert member.connected_at is not None and channel.committer == COMMITTER
    assert camera.stream_until(
        lambda: all(videos_from(gateway, viewer, READDED) for viewer in VIEWERS), 5.0)
    camera.stream(10)
    run = camera.pushed
    assert gateway.run_until(lambda: all(
        run - 1 in [Camera.unit(v["timestamp"]) for v in videos_from(gateway, viewer, READDED)]
        for viewer in VIEWERS), 2.0), "the old run did not reach every viewer"

    epoch = channel.epoch
    take_out(gateway, gateway.run_until)

    def requests() -> int:
        return sum(e["kind"] == "keyframe_requested" for e in member.events)

    asked = requests()
    member.voice.set_video(False, False)
    member.voice.set_video(False, True)
    assert gateway.run_until(lambda: requests() > asked, 2.0), "the new run asked for no keyframe"
    removed_from = camera.pushed
    camera.stream(1)
    # Asks go unanswered until the delta after the Welcome is given (entering the group
    # asks at once); answering them would show no fault.
    camera.answers_requests = False
    camera.stream(run - 1)
    removed_until = camera.pushed
    assert [u for u in camera.keyframes if u >= removed_from] == [removed_from]

    readded_at = add_back(gateway, gateway.run_until)
    camera.push()
    assert camera.keyframes[-1] == removed_from, "went on with a keyframe"
    camera.answers_requests = True
    camera.stream(int((RECOVERY + 1.0) / FRAME_INTERVAL))
    gateway.settle(quiet=0.2)
    assert READDED in channel.members and channel.epoch == epoch + 2
    assert_seen_again_from_a_keyframe(gateway, camera, range(removed_from, removed_until),
                                      readded_at)
