"""Helpers for video between three real engines in one channel: the call itself, a camera
app that answers keyframe requests, and an admitted non-member (the intruder) that sends
any datagram through the relay and reads what the relay forwards to it."""

from __future__ import annotations

import socket
import time
from typing import Callable

import zandrel_chat_voice
from gateway import Gateway
from relay import ACCEPT, Relay, hello, new_ticket, video_header
from voice_call import join

CHANNEL = 11
MEMBERS = (101, 102, 103)
SENDER = 101  # the member whose camera is on from the start
INTRUDER = 999
CAMERA = 2  # stream byte of a camera
FRAME_INTERVAL = 0.04


class Intruder:
    """An admitted non-member's socket: sends any datagram through the relay and reads
    the members' packets the relay forwards to it, as any participant can. With `record`
    it keeps every video packet it read, to send again later."""

    def __init__(self, relay: Relay, record: bool = False):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._sock.connect((relay.host, relay.port))
        ticket = new_ticket()
        relay.admit(ticket, INTRUDER, CHANNEL)
        self._sock.settimeout(5)
        self._sock.send(hello(ticket))
        assert self._sock.recv(64)[0] == ACCEPT
        self._sock.setblocking(False)
        self.newest: dict[tuple[int, int], int] = {}  # (sender, stream) -> newest frame id seen
        self.recorded: list[bytes] | None = [] if record else None

    def send(self, datagram: bytes) -> None:
        try:
            self._sock.send(datagram)
        except BlockingIOError:
            pass  # like a full network queue

    def drain(self, limit: int = 10000) -> int:
        """Reads what was forwarded so far; returns how many video packets it read."""
        videos = 0
        for _ in range(limit):
            try:
                data = self._sock.recv(2048)
            except BlockingIOError:
                break
            header = video_header(data)
            if header is None:
                continue
            videos += 1
            if self.recorded is not None:
                self.recorded.append(data)
            key = (header.sender, header.stream)
            newest = self.newest.get(key)
            if newest is None or 0 < (header.frame_id - newest) % 2**32 < 2**31:
                self.newest[key] = header.frame_id
        return videos

    def drain_until_quiet(self, quiet: float = 0.15, timeout: float = 3.0) -> None:
        """Reads forwarded packets until no video packet came for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - last < quiet:
            if self.drain():
                last = time.monotonic()
            time.sleep(0.005)

    def close(self) -> None:
        self._sock.close()


class Camera:
    """A member's capture pipeline: pushes H.264-like access units of `size` bytes, a
    keyframe first and next after every keyframe request its engine reports. Unit n
    carries timestamp(n) whatever run of the source it belongs to. While
    `answers_requests` is False, requests are read and go unanswered."""

    def __init__(self, gateway: Gateway, user: int, size: int = 4000):
        self.gateway, self.size = gateway, size
        self.client = gateway.clients[user]
        self.pushed = 0
        self.keyframes: list[int] = []    # the units pushed as keyframes
        self.pushed_at: list[float] = []  # monotonic time each unit was handed to the engine
        self.answers_requests = True
        self._seen = len(self.client.events)

    @staticmethod
    def timestamp(unit: int) -> int:
        return 3000 * unit

    @staticmethod
    def unit(timestamp: int) -> int:
        return timestamp // 3000

    def push(self) -> None:
        self.gateway.pump()
        events = self.client.events
        requested = any(e["kind"] == "keyframe_requested" for e in events[self._seen:])
        self._seen = len(events)
        keyframe = self.pushed == 0 or (requested and self.answers_requests)
        unit = (bytes([0, 0, 0, 1, 0x65 if keyframe else 0x41])
                + bytes([self.pushed % 256]) * self.size)
        if keyframe:
            self.keyframes.append(self.pushed)
        self.pushed_at.append(time.monotonic())
        self.client.voice.push_video("camera", keyframe, self.timestamp(self.pushed), 640, 360,
                                     "avc1.42e033", unit)
        self.pushed += 1

    def stream_until(self, done: Callable[[], bool], seconds: float,
                     units: int | None = None) -> bool:
        """Pushes a unit every 40 ms and reads every engine until `done()` holds, or
        `seconds` have passed, or `units` units have been pushed and their 40 ms are over."""
        deadline = time.monotonic() + seconds
        next_push = time.monotonic()
        last = None if units is None else self.pushed + units
        while True:
            now = time.monotonic()
            if now >= next_push:
                if self.pushed == last:
                    return done()
                self.push()
                next_push = now + FRAME_INTERVAL
            self.gateway.pump()
            if done():
                return True
            if now >= deadline:
                return False
            time.sleep(0.005)

    def stream(self, units: int, each: Callable[[], object] = lambda: None) -> None:
        """Pushes `units` units, one every 40 ms, reading every engine and calling `each()`
        in between."""
        def never() -> bool:
            each()
            return False

        self.stream_until(never, units * FRAME_INTERVAL + 5.0, units)


def videos_from(gateway: Gateway, viewer: int, user: int, since: int = 0,
                first_timestamp: int = 0) -> list[dict]:
    return [e for e in gateway.clients[viewer].events[since:]
            if e["kind"] == "video" and e["user"] == user and e["timestamp"] >= first_timestamp]


def delta_without_predecessor(videos: list[dict]) -> list[int]:
    """The units delivered as delta frames although the unit sent right before was not
    delivered before them."""
    delivered: set[int] = set()
    orphans = []
    for video in videos:
        unit = Camera.unit(video["timestamp"])
        if not video["keyframe"] and unit - 1 not in delivered:
            orphans.append(unit)
        delivered.add(unit)
    return orphans


def wait_for_forged(gateway: Gateway, relay: Relay, packets: int, timeout: float = 5.0) -> None:
    """Waits until the relay has taken `packets` forged packets from the intruder."""
    assert gateway.run_until(
        lambda: relay.stats(INTRUDER).received["G"] >= packets, timeout), \
        ("forged packets the relay took", relay.stats(INTRUDER).received["G"])


def members_call(sender: int = SENDER):
    """Three engines joined in CHANNEL through a fresh relay, `sender`'s camera on; yields
    (gateway, relay) and closes everything afterwards. For a fixture to yield from."""
    relay = Relay()
    gateway = Gateway(relay)
    voices = []
    try:
        for user in MEMBERS:
            voice = zandrel_chat_voice.NativeVoice(user)
            voices.append(voice)
            gateway.attach(user, voice)
        gateway.clients[sender].voice.set_video(False, True)
        for user in MEMBERS:
            join(gateway, user, CHANNEL)
        gateway.settle()
        yield gateway, relay
    finally:
        for voice in voices:
            voice.close()
        relay.close()
