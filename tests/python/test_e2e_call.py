"""Calls between several real engines through the test relay and the gateway emulator."""

import pytest

import zandrel_chat_voice
from gateway import Gateway
from relay import Impairment, Relay, audio_frame, closed_udp_port
from voice_call import dominant_frequency, heard, join, speak

CHANNEL = 7
TONES = {101: 440.0, 102: 660.0, 103: 880.0, 104: 1100.0}


@pytest.fixture
def call():
    relay = Relay()
    gateway = Gateway(relay)
    voices = []

    def attach(*users):
        for user in users:
            voice = zandrel_chat_voice.NativeVoice(user)
            voices.append(voice)
            gateway.attach(user, voice)
        return gateway

    yield attach
    for voice in voices:
        voice.close()
    relay.close()


def assert_hear_each_other(gateway, users, seconds=0.6):
    marks = speak(gateway, {u: TONES[u] for u in users}, seconds)
    for listener in users:
        for speaker in users:
            if speaker == listener:
                continue
            frequency = dominant_frequency(heard(gateway, listener, speaker, marks[listener]))
            assert frequency == pytest.approx(TONES[speaker], abs=5), (listener, speaker)


def failures(gateway, users):
    return [(u, e) for u in users for e in gateway.clients[u].events
            if e["kind"] == "disconnected"]


def test_three_engines_form_one_group_and_hear_each_other(call):
    gateway = call(101, 102, 103)
    for user in (101, 102, 103):
        join(gateway, user, CHANNEL)
    gateway.settle()
    channel = gateway.channels[CHANNEL]
    assert channel.members == [101, 102, 103] and channel.epoch == 2
    delivered = {u: [e["kind"] for e in gateway.clients[u].delivered] for u in (101, 102, 103)}
    assert delivered[101] == ["ready", "add_member", "add_member"]
    assert delivered[102] == ["ready", "welcome", "commit"]
    assert delivered[103] == ["ready", "welcome"]
    assert [e["create_group"] for u in (101, 102, 103) for e in gateway.clients[u].delivered
            if e["kind"] == "ready"] == [True, False, False]
    assert_hear_each_other(gateway, (101, 102, 103))
    assert failures(gateway, (101, 102, 103)) == []


def test_impaired_relay_still_carries_the_call():
    relay = Relay(impairment=Impairment(drop=0.1, duplicate=0.1, reorder=0.1, jitter=0.02))
    gateway = Gateway(relay)
    voices = [zandrel_chat_voice.NativeVoice(u) for u in (101, 102, 103)]
    try:
        for user, voice in zip((101, 102, 103), voices):
            gateway.attach(user, voice)
            join(gateway, user, CHANNEL)
        gateway.settle()
        assert_hear_each_other(gateway, (101, 102, 103), seconds=1.0)
        assert failures(gateway, (101, 102, 103)) == []
    finally:
        for voice in voices:
            voice.close()
        relay.close()


def test_members_leave_and_join_again_mid_call(call):
    users = (101, 102, 103, 104)
    gateway = call(*users)
    for user in users:
        join(gateway, user, CHANNEL)
    gateway.settle()

    gateway.clients[103].voice.leave()  # a member
    gateway.settle()
    assert gateway.channels[CHANNEL].members == [101, 102, 104]
    assert gateway.clients[103].events[-1] == {"kind": "disconnected", "channel": CHANNEL,
                                               "reason": "left", "detail": None}
    assert_hear_each_other(gateway, (101, 102, 104))

    gateway.clients[101].voice.leave()  # the founder: the oldest remaining member commits
    join(gateway, 103, CHANNEL)
    gateway.settle()
    channel = gateway.channels[CHANNEL]
    assert channel.members == [102, 104, 103] and channel.epoch == 6
    assert_hear_each_other(gateway, (102, 103, 104))
    assert sorted((u, e["reason"]) for u, e in failures(gateway, users)) == [(101, "left"), (103, "left")]


def test_moved_rejected_and_removed(call):
    gateway = call(101, 102, 103)
    for user in (101, 102, 103):
        join(gateway, user, CHANNEL)
    gateway.settle()

    mover = gateway.clients[103]
    mark = len(mover.events)
    gateway.move(103, 8)
    assert gateway.run_until(lambda: any(e["kind"] == "connected" for e in mover.events[mark:]))
    assert mover.events[mark:] == [{"kind": "moved", "channel": CHANNEL, "to": 8},
                                   {"kind": "connected", "channel": 8}]
    assert mover.messages[-1] == {"op": "join_voice", "d": {"channel": 8, "self_muted": False,
                                                            "self_deafened": False}}
    assert gateway.channels[8].members == [103]

    for user, act, expected in [
            (102, lambda: gateway.reject(102, "Kanal voll"),
             {"kind": "disconnected", "channel": CHANNEL, "reason": "rejected", "detail": "Kanal voll"}),
            (101, lambda: gateway.remove(101),
             {"kind": "disconnected", "channel": CHANNEL, "reason": "removed", "detail": None})]:
        client = gateway.clients[user]
        events, messages = len(client.events), len(client.messages)
        act()
        gateway.settle()
        assert client.events[events:] == [expected]
        assert client.messages[messages:] == []  # no leave_voice for either

    gateway.reject_next_join(102, "gesperrt")
    mark = len(gateway.clients[102].events)
    gateway.clients[102].voice.join(9, False, False)
    gateway.settle()
    assert gateway.clients[102].events[mark:] == [
        {"kind": "disconnected", "channel": 9, "reason": "rejected", "detail": "gesperrt"}]


def test_keyframe_request_reaches_the_engine(call):
    gateway = call(101)
    join(gateway, 101, CHANNEL)
    gateway.keyframe_request(101, "camera")
    gateway.settle()
    assert gateway.clients[101].events[-1] == {"kind": "keyframe_requested", "source": "camera"}


@pytest.mark.parametrize("setup, detail", [
    (lambda relay, gw: setattr(gw, "relay_address", f"127.0.0.1:{closed_udp_port()}"),
     "SFU: Connection refused (os error 111)"),
    (lambda relay, gw: gw.admission_options.update({101: {"accept_as": 99}}),
     "unerwartete Antwort der SFU"),
    (lambda relay, gw: setattr(gw, "relay_address", "relay-without-port"),
     "SFU: invalid socket address"),
])
def test_relay_failure_ends_the_connection(call, setup, detail):
    gateway = call(101)
    setup(gateway.relay, gateway)
    gateway.clients[101].voice.join(CHANNEL, False, False)
    gateway.settle()
    client = gateway.clients[101]
    assert client.events == [{"kind": "disconnected", "channel": CHANNEL, "reason": "failed",
                              "detail": detail}]
    assert [m["op"] for m in client.messages] == ["join_voice", "leave_voice"]


def test_hostile_input_ends_at_most_the_connection(call):
    gateway = call(101, 102)
    for user in (101, 102):
        join(gateway, user, CHANNEL)
    gateway.settle()

    # Garbage datagrams from the relay's address reach the engine; none has any effect.
    relay = gateway.relay
    target = relay.stats(gateway.clients[101].participant).address
    for datagram in [b"", b"\x00", b"\xff" * 1300, audio_frame(2, 1, 960, 0, b"\x01" * 40),
                     b"G" + b"\x00" * 30, b"H\x00\x00\x00\x02\x07", b"B\x00\x00\x00\x01"]:
        relay.send_raw(datagram, target)
    assert_hear_each_other(gateway, (101, 102))

    # Unreadable gateway events are refused in Python; a readable one with a broken key
    # package ends the committer's connection with its error.
    with pytest.raises(ValueError):
        gateway.clients[101].voice.handle_event('{"kind": "add_member", "channel": 7}')
    gateway.deliver(101, {"kind": "add_member", "channel": CHANNEL, "user": 5,
                          "key_package": "AAAA"})
    gateway.settle()
    last = gateway.clients[101].events[-1]
    assert (last["kind"], last["reason"]) == ("disconnected", "failed")
    assert last["detail"].startswith("Verschlüsselung: ")
    assert gateway.clients[101].messages[-1] == {"op": "leave_voice"}
    assert failures(gateway, (102,)) == []
