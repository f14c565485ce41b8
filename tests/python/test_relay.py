"""The test relay itself, driven with raw UDP sockets on loopback."""

import socket
import struct
import time

import pytest

from relay import (Impairment, Relay, VideoHeader, accept, audio_frame, closed_udp_port, hello,
                   keepalive, request_keyframe, video_fragment, video_header)


class Peer:
    """A raw UDP socket connected to the relay."""

    def __init__(self, relay: Relay):
        family = socket.AF_INET6 if ":" in relay.host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((relay.host, 0))
        self.sock.connect((relay.host, relay.port))

    def send(self, data: bytes) -> None:
        self.sock.send(data)

    def recv(self, timeout: float = 1.0) -> bytes | None:
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096)
        except socket.timeout:
            return None

    def recv_all(self, quiet: float = 0.2) -> list[bytes]:
        out = []
        while (data := self.recv(quiet)) is not None:
            out.append(data)
        return out

    def close(self) -> None:
        self.sock.close()


@pytest.fixture
def relay():
    with Relay() as r:
        yield r


def join(relay: Relay, participant: int, channel: int, **options) -> Peer:
    ticket = bytes([participant]) * 16
    relay.admit(ticket, participant, channel, **options)
    peer = Peer(relay)
    peer.send(hello(ticket))
    assert peer.recv() == accept(participant)
    return peer


def test_handshake_answers(relay):
    ticket = bytes(range(16))
    relay.admit(ticket, 7, 1)
    peer = Peer(relay)
    peer.send(hello(ticket) + b"extra bytes are ignored")
    assert peer.recv() == bytes([0x42, 0, 0, 0, 7])

    stranger = Peer(relay)
    stranger.send(hello(bytes(16)))
    stranger.send(hello(ticket)[:16])  # one byte short
    assert stranger.recv(0.3) is None
    assert relay.unknown_hellos == 1 and relay.ignored == 1


@pytest.mark.parametrize("options, answers", [
    ({"accept_as": 8}, [accept(8)]),
    ({"answer_first": keepalive()}, [keepalive(), accept(7)]),
    ({"silent": True}, []),
])
def test_handshake_misbehaviour_on_request(relay, options, answers):
    relay.admit(b"t" * 16, 7, 1, **options)
    peer = Peer(relay)
    peer.send(hello(b"t" * 16))
    assert peer.recv_all() == answers


def test_keepalive_reply_echoes_values_for_participants_only(relay):
    peer = join(relay, 3, 1)
    peer.send(keepalive(0x01020304, 0x0A0B0C0D0E0F1011))
    assert peer.recv() == struct.pack(">BIQ", 0x45, 0x01020304, 0x0A0B0C0D0E0F1011)
    stranger = Peer(relay)
    stranger.send(keepalive())
    assert stranger.recv(0.3) is None
    assert relay.stats(3).received["D"] == 1


def test_media_goes_to_the_others_of_the_channel(relay):
    a, b, c = (join(relay, p, 1) for p in (1, 2, 3))
    other_channel = join(relay, 4, 2)
    audio = audio_frame(1, 5, 960, 0, b"opus")
    video = video_fragment(1, 2, 9, 90000, 1, 0, 1, b"h264")
    a.send(audio)
    a.send(video)
    a.send(audio_frame(1, 6, 1920, 0, b"")[:11])  # truncated: not forwarded
    for peer in (b, c):
        assert peer.recv_all() == [audio, video]
    assert a.recv_all(0.1) == [] and other_channel.recv_all(0.1) == []
    assert relay.stats(2).forwarded == {"C": 1, "G": 1}


def test_keyframe_request_goes_to_the_named_participant_only(relay):
    a, b, c = (join(relay, p, 1) for p in (1, 2, 3))
    join(relay, 9, 2)
    a.send(request_keyframe(3, 2))
    a.send(request_keyframe(9, 1))  # another channel's participant: not reachable
    assert c.recv_all() == [request_keyframe(3, 2)]
    assert b.recv_all(0.1) == [] and a.recv_all(0.1) == []


def test_forward_filter_withholds_chosen_packets_from_chosen_participants(relay):
    a, b, c = (join(relay, p, 1) for p in (1, 2, 3))
    first, second = (video_fragment(1, 2, 9, 90000, 1, i, 2, b"h264") for i in (0, 1))
    asked = []

    def chosen(datagram, sender, target):
        asked.append((datagram[0], sender, target))
        header = video_header(datagram)
        return not (target == 3 and header is not None and header.index == 1)

    relay.forward_filter = chosen
    a.send(first)
    a.send(second)
    b.send(request_keyframe(3, 2))
    assert b.recv_all() == [first, second]
    assert c.recv_all() == [first, request_keyframe(3, 2)]
    assert relay.stats(3).forwarded == {"G": 1, "H": 1}
    assert sorted(asked) == [(0x47, 1, 2), (0x47, 1, 2), (0x47, 1, 3), (0x47, 1, 3),
                             (0x48, 2, 3)]
    assert video_header(second) == VideoHeader(1, 2, 9, 90000, 1, 1, 2)
    assert video_header(audio_frame(1, 0, 0, 0, b"")) is None


def test_forgotten_participant_gets_and_sends_nothing(relay):
    a, b = join(relay, 1, 1), join(relay, 2, 1)
    relay.forget(2)
    a.send(audio_frame(1, 0, 0, 0, b"x"))
    b.send(audio_frame(2, 0, 0, 0, b"y"))
    assert b.recv_all(0.2) == [] and a.recv_all(0.1) == []
    b.send(hello(bytes([2]) * 16))
    assert b.recv(0.2) is None


def test_rejoin_from_a_new_socket_replaces_the_old_link(relay):
    old = join(relay, 2, 1)
    new = join(relay, 2, 1)
    a = join(relay, 1, 1)
    a.send(audio_frame(1, 0, 0, 0, b"x"))
    assert new.recv_all() == [audio_frame(1, 0, 0, 0, b"x")]
    assert old.recv_all(0.1) == []


def send_numbered(sender: Peer, count: int) -> list[bytes]:
    packets = [audio_frame(1, n, 960 * n, 0, bytes([n])) for n in range(count)]
    for p in packets:
        sender.send(p)
    return packets


def test_drop_duplicate_and_reorder():
    with Relay(impairment=Impairment(drop=1.0)) as r:
        a, b = join(r, 1, 1), join(r, 2, 1)
        send_numbered(a, 5)
        assert b.recv_all() == []
    with Relay(impairment=Impairment(duplicate=1.0)) as r:
        a, b = join(r, 1, 1), join(r, 2, 1)
        packets = send_numbered(a, 3)
        assert b.recv_all() == [p for p in packets for _ in (0, 1)]
    with Relay(impairment=Impairment(reorder=1.0)) as r:
        a, b = join(r, 1, 1), join(r, 2, 1)
        packets = send_numbered(a, 4)
        # Every packet is held until the next overtakes it; the last goes out late.
        assert b.recv_all() == [packets[1], packets[0], packets[3], packets[2]]


def test_partial_loss_is_seeded_and_partial():
    received = []
    for _ in range(2):
        with Relay(impairment=Impairment(drop=0.5, seed=42)) as r:
            a, b = join(r, 1, 1), join(r, 2, 1)
            send_numbered(a, 40)
            received.append(b.recv_all())
    assert received[0] == received[1]
    assert 5 < len(received[0]) < 35


def test_delay_holds_media_but_not_the_handshake():
    with Relay(impairment=Impairment(delay=0.3)) as r:
        start = time.monotonic()
        a, b = join(r, 1, 1), join(r, 2, 1)
        assert time.monotonic() - start < 0.25
        a.send(audio_frame(1, 0, 0, 0, b"late"))
        sent = time.monotonic()
        assert b.recv(0.2) is None
        assert b.recv(1.0) == audio_frame(1, 0, 0, 0, b"late")
        assert time.monotonic() - sent >= 0.3


def test_ipv6_loopback():
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        r = Relay("::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    with r:
        assert r.address == f"[::1]:{r.port}"
        a, b = join(r, 1, 1), join(r, 2, 1)
        a.send(audio_frame(1, 0, 0, 0, b"v6"))
        assert b.recv() == audio_frame(1, 0, 0, 0, b"v6")


def test_refuses_non_loopback_and_closed_port_is_closed():
    with pytest.raises(ValueError):
        Relay("0.0.0.0")
    port = closed_udp_port()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", port))
    s.send(b"A" * 17)
    s.settimeout(1.0)
    with pytest.raises(ConnectionRefusedError):
        s.recv(64)
    s.close()
