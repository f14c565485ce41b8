"""The gateway emulator, driven by scripted stand-ins for engines."""

import base64
import json
import socket
from collections import deque

import pytest

from gateway import Gateway
from relay import Relay, accept, hello


class ScriptedVoice:
    """Stands in for NativeVoice: `emit` queues what the engine would report."""

    def __init__(self):
        self.queue = deque()
        self.received = []

    def emit(self, op=None, d=None, **event):
        if op is not None:
            message = {"op": op} if d is None else {"op": op, "d": d}
            event = {"kind": "send", "message": json.dumps(message)}
        self.queue.append(event)

    def next_event(self, timeout=0.1):
        return self.queue.popleft() if self.queue else None

    def handle_event(self, text):
        self.received.append(json.loads(text))

    def take(self):
        out, self.received = self.received, []
        return out


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


@pytest.fixture
def world():
    with Relay() as relay:
        gateway = Gateway(relay)
        voices = {}
        for user in (10, 20, 30, 40):
            voices[user] = ScriptedVoice()
            gateway.attach(user, voices[user])
        yield gateway, voices, relay


def join(gateway, voice, channel=5):
    voice.emit("join_voice", {"channel": channel, "self_muted": False, "self_deafened": False})
    gateway.pump()
    [ready] = voice.take()
    return ready


def join_with_key_package(gateway, voices, user, channel=5):
    ready = join(gateway, voices[user], channel)
    assert ready["create_group"] is False
    voices[user].emit("voice_key_package", {"channel": channel, "key_package": b64(b"kp%d" % user)})
    gateway.pump()


def commit(gateway, voice, welcome_user=None, channel=5, data=b"commit"):
    d = {"channel": channel, "commit": b64(data)}
    if welcome_user is not None:
        d["welcome"] = {"user": welcome_user, "welcome": b64(b"welcome%d" % welcome_user)}
    voice.emit("voice_commit", d)
    gateway.pump()


def test_group_forms_and_ready_tickets_open_the_relay(world):
    gateway, voices, relay = world
    ready = join(gateway, voices[10])
    assert ready == {"kind": "ready", "channel": 5, "sfu": relay.address,
                     "ticket": ready["ticket"], "participant": 1, "create_group": True}
    ticket = base64.b64decode(ready["ticket"])
    assert len(ticket) == 16
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((relay.host, relay.port))
        s.settimeout(1.0)
        s.send(hello(ticket))
        assert s.recv(64) == accept(1)

    join_with_key_package(gateway, voices, 20)
    assert voices[10].take() == [{"kind": "add_member", "channel": 5, "user": 20,
                                  "key_package": b64(b"kp20")}]
    commit(gateway, voices[10], welcome_user=20, data=b"c1")
    assert voices[20].take() == [{"kind": "welcome", "channel": 5, "welcome": b64(b"welcome20")}]
    assert voices[10].take() == []

    join_with_key_package(gateway, voices, 30)
    assert [e["kind"] for e in voices[10].take()] == ["add_member"]
    commit(gateway, voices[10], welcome_user=30, data=b"c2")
    assert voices[20].take() == [{"kind": "commit", "channel": 5, "sender": 10,
                                  "commit": b64(b"c2")}]
    assert [e["kind"] for e in voices[30].take()] == ["welcome"]
    channel = gateway.channels[5]
    assert channel.members == [10, 20, 30] and channel.epoch == 2 and not channel.pending


def form_group(gateway, voices, users=(10, 20, 30)):
    founder, *others = users
    join(gateway, voices[founder])
    for user in others:
        join_with_key_package(gateway, voices, user)
        voices[founder].take()
        commit(gateway, voices[founder], welcome_user=user)
    for user in users:
        voices[user].take()


def test_leaving_members_are_removed_by_the_oldest_remaining(world):
    gateway, voices, relay = world
    form_group(gateway, voices)
    voices[20].emit("leave_voice")
    gateway.pump()
    assert voices[10].take() == [{"kind": "remove_member", "channel": 5, "user": 20}]
    commit(gateway, voices[10], data=b"rm")
    assert voices[30].take() == [{"kind": "commit", "channel": 5, "sender": 10,
                                  "commit": b64(b"rm")}]
    assert voices[20].take() == []

    voices[10].emit("leave_voice")
    gateway.pump()
    assert voices[30].take() == [{"kind": "remove_member", "channel": 5, "user": 10}]
    assert gateway.channels[5].members == [30]
    assert set(relay.participants()) == set()  # nobody connected over UDP in this test


def test_adds_waiting_for_a_departed_committer_move_on(world):
    gateway, voices, _ = world
    form_group(gateway, voices, (10, 20))
    join_with_key_package(gateway, voices, 30)
    assert [e["kind"] for e in voices[10].take()] == ["add_member"]
    voices[10].emit("leave_voice")
    gateway.pump()
    assert [(e["kind"], e["user"]) for e in voices[20].take()] == [
        ("remove_member", 10), ("add_member", 30)]


def test_a_channel_whose_group_left_is_founded_again(world):
    gateway, voices, _ = world
    join(gateway, voices[10])
    join_with_key_package(gateway, voices, 20)
    voices[10].emit("leave_voice")
    gateway.pump()
    assert voices[20].take() == [{"kind": "create_group", "channel": 5}]
    # A key package that arrives after the group is gone founds a new one as well.
    voices[20].emit("leave_voice")
    gateway.pump()
    join(gateway, voices[30])
    assert join(gateway, voices[40])["create_group"] is False
    voices[30].emit("leave_voice")
    voices[40].emit("voice_key_package", {"channel": 5, "key_package": b64(b"kp40")})
    gateway.pump()
    assert voices[40].take() == [{"kind": "create_group", "channel": 5}]
    assert gateway.channels[5].members == [40]


def test_newcomer_who_left_before_the_welcome_is_removed_again(world):
    gateway, voices, _ = world
    form_group(gateway, voices, (10, 20))
    join_with_key_package(gateway, voices, 30)
    voices[10].take()
    voices[30].emit("leave_voice")
    gateway.pump()
    commit(gateway, voices[10], welcome_user=30)
    assert voices[30].take() == []
    assert voices[10].take() == [{"kind": "remove_member", "channel": 5, "user": 30}]


def test_requests_and_rejections(world):
    gateway, voices, _ = world
    form_group(gateway, voices, (10, 20, 30))
    gateway.keyframe_request(20, "camera")
    assert voices[20].take() == [{"kind": "keyframe_request", "channel": 5, "source": "camera"}]

    gateway.move(30, 6)
    assert voices[30].take() == [{"kind": "moved", "channel": 5, "to": 6}]
    assert voices[10].take() == [{"kind": "remove_member", "channel": 5, "user": 30}]
    ready = join(gateway, voices[30], channel=6)
    assert ready["channel"] == 6 and ready["create_group"] is True

    gateway.remove(20)
    assert voices[20].take() == [{"kind": "removed", "channel": 5}]
    assert voices[10].take() == [{"kind": "remove_member", "channel": 5, "user": 20}]

    gateway.reject(10, "voll")
    assert voices[10].take() == [{"kind": "rejected", "channel": 5, "reason": "voll"}]
    assert gateway.channels[5].members == []

    gateway.reject_next_join(40, "gesperrt")
    voices[40].emit("join_voice", {"channel": 6, "self_muted": True, "self_deafened": False})
    gateway.pump()
    assert voices[40].take() == [{"kind": "rejected", "channel": 6, "reason": "gesperrt"}]
    assert gateway.clients[40].channel is None and 40 not in gateway.channels[6].voice


def test_other_events_are_kept_and_closed_ends_reading(world):
    gateway, voices, _ = world
    voices[10].emit(kind="connected", channel=5)
    voices[10].emit("update_voice_state", {"self_muted": True, "self_deafened": False,
                                           "self_stream": False, "self_video": True})
    voices[10].emit("watch_video", {"user": 20, "source": "screen", "watching": True})
    voices[10].emit(kind="closed")
    voices[10].emit(kind="never read")
    gateway.pump()
    client = gateway.clients[10]
    assert client.kinds() == ["connected", "closed"]
    assert client.state["self_video"] is True and client.watching == {(20, "screen")}
    assert client.closed and len(voices[10].queue) == 1



@pytest.mark.parametrize("via_ready", [False, True])
def test_group_founded_again_readds_everybody_over_the_same_relay_tickets(world, via_ready):
    gateway, voices, _ = world
    readies = {user: join(gateway, voices[user]) for user in (10, 20, 30)}
    for user in (20, 30):
        voices[user].emit("voice_key_package", {"channel": 5, "key_package": b64(b"kp")})
        gateway.pump()
        voices[10].take()
        commit(gateway, voices[10], welcome_user=user)
    for voice in voices.values():
        voice.take()

    gateway.refound_group(5, 20, via_ready=via_ready)
    founding = ({**readies[20], "create_group": True} if via_ready
                else {"kind": "create_group", "channel": 5})
    assert voices[20].take() == [founding]
    for user in (10, 30):
        assert voices[user].take() == [{**readies[user], "create_group": False}]
    channel = gateway.channels[5]
    assert channel.members == [20] and channel.epoch == 0

    # A commit of the old group reaches nobody.
    commit(gateway, voices[10], data=b"old")
    assert voices[20].take() == [] and voices[30].take() == []
    for user in (30, 10):
        voices[user].emit("voice_key_package", {"channel": 5, "key_package": b64(b"kp2")})
        gateway.pump()
        assert voices[20].take() == [{"kind": "add_member", "channel": 5, "user": user,
                                      "key_package": b64(b"kp2")}]
        commit(gateway, voices[20], welcome_user=user, data=b"new%d" % user)
    assert [e["kind"] for e in voices[30].take()] == ["welcome", "commit"]
    assert [e["kind"] for e in voices[10].take()] == ["welcome"]
    assert channel.members == [20, 30, 10] and channel.epoch == 2


def test_a_member_removed_from_the_group_stays_in_voice_and_is_added_back(world):
    gateway, voices, _ = world
    form_group(gateway, voices)
    ticket, participant = gateway.clients[30].ticket, gateway.clients[30].participant
    with pytest.raises(ValueError):
        gateway.remove_from_group(5, 10)  # the committer
    gateway.remove_from_group(5, 30)
    assert voices[10].take() == [{"kind": "remove_member", "channel": 5, "user": 30}]
    commit(gateway, voices[10], data=b"rm")
    # The removed member takes its own removal in.
    for user in (20, 30):
        assert voices[user].take() == [{"kind": "commit", "channel": 5, "sender": 10,
                                        "commit": b64(b"rm")}]
    channel = gateway.channels[5]
    assert channel.members == [10, 20] and 30 in channel.voice and channel.epoch == 3

    gateway.add_back(5, 30)
    [ready] = voices[30].take()
    assert (ready["kind"], ready["create_group"]) == ("ready", False)
    assert (ready["ticket"], ready["participant"]) == (b64(ticket), participant)
    voices[30].emit("voice_key_package", {"channel": 5, "key_package": b64(b"kp")})
    gateway.pump()
    assert [(e["kind"], e["user"]) for e in voices[10].take()] == [("add_member", 30)]
    commit(gateway, voices[10], welcome_user=30)
    assert [e["kind"] for e in voices[30].take()] == ["welcome"]
    assert channel.members == [10, 20, 30] and channel.epoch == 4
    with pytest.raises(ValueError):
        gateway.add_back(5, 30)  # in the group already


def test_held_events_wait_in_order_for_the_release(world):
    gateway, voices, _ = world
    join(gateway, voices[10])
    gateway.hold("add_member", "welcome")
    join_with_key_package(gateway, voices, 20)
    join_with_key_package(gateway, voices, 30)
    assert voices[10].take() == []
    gateway.keyframe_request(10, "camera")  # a kind not held
    assert [e["kind"] for e in voices[10].take()] == ["keyframe_request"]

    gateway.release()
    assert [(e["kind"], e["user"]) for e in voices[10].take()] == [("add_member", 20),
                                                                  ("add_member", 30)]
    commit(gateway, voices[10], welcome_user=20)
    assert [e["kind"] for e in voices[20].take()] == ["welcome"]
    assert gateway.clients[20].welcomed_at is not None
