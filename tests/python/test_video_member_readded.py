"""A member is removed from the channel's group and added back while it stays connected to
the relay and its camera keeps running. What its camera gave while it had no group was not
sent, but the application predicts its next frames from those: every viewer must see the
gap, ask for a keyframe and go on from it, and never decode a frame on frames it never had.
The camera sends a keyframe first and afterwards only when asked."""

import pytest

from video_call import CHANNEL, FRAME_INTERVAL, MEMBERS, Camera, delta_without_predecessor, \
    members_call, videos_from

COMMITTER = 101  # the first to join: it founds the group and commits for it
READDED = 103
VIEWERS = [user for user in MEMBERS if user != READDED]
RECOVERY = 2.0  # seconds from the Welcome that adds the member back


@pytest.fixture
def call():
    yield from members_call(sender=READDED)


def test_a_member_added_back_is_seen_again_from_a_keyframe(call):
    gateway, _ = call
    channel = gateway.channels[CHANNEL]
    member = gateway.clients[READDED]
    camera = Camera(gateway, READDED)
    assert channel.committer == COMMITTER
    assert camera.stream_until(
        lambda: all(videos_from(gateway, viewer, READDED) for viewer in VIEWERS), 5.0)
    camera.stream(10)

    epoch = channel.epoch
    gateway.remove_from_group(CHANNEL, READDED)
    # Once the commit has reached the member, it has taken its removal in before it handles
    # the units pushed from here on.
    assert camera.stream_until(lambda: channel.epoch == epoch + 1, 5.0)
    assert READDED not in channel.members
    removed_from = camera.pushed
    camera.stream(25)
    removed_until = camera.pushed

    welcomed_before = member.welcomed_at
    gateway.add_back(CHANNEL, READDED)
    assert camera.stream_until(lambda: member.welcomed_at != welcomed_before, 5.0)
    readded_at = member.welcomed_at
    camera.stream(int((RECOVERY + 1.0) / FRAME_INTERVAL))
    gateway.settle(quiet=0.2)
    assert READDED in channel.members and channel.epoch == epoch + 2

    # The first unit encrypted in the group the member was added back to.
    readded_from = next(u for u, at in enumerate(camera.pushed_at) if at >= readded_at)
    for viewer in VIEWERS:
        videos = videos_from(gateway, viewer, READDED)
        units = [Camera.unit(v["timestamp"]) for v in videos]
        assert not set(units) & set(range(removed_from, removed_until)), (
            viewer, "delivered what was given with no group", units)
        assert delta_without_predecessor(videos) == [], (
            viewer, "delta frames delivered without the frame before them")
        after = [v for v in videos if Camera.unit(v["timestamp"]) >= readded_from]
        assert after and after[0]["keyframe"], (viewer, "not back from a keyframe", units)
        first = Camera.unit(after[0]["timestamp"])
        assert camera.pushed_at[first] - readded_at <= RECOVERY, (viewer, "back too late")
        assert [Camera.unit(v["timestamp"]) for v in after] == list(range(first, camera.pushed)), (
            viewer, "not every unit since the keyframe")
