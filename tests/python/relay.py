"""A media relay for tests: speaks the engine's datagram protocol over UDP on loopback.

The relay admits a participant whose Hello carries a ticket it was told about, answers
with an Accept naming that participant, forwards audio ('C') and video ('G') packets to
the other participants of the sender's channel, forwards keyframe requests ('H') to the
participant they name and answers keepalives. Forwarded media can be dropped,
duplicated, reordered and delayed on purpose (see `Impairment`), and a test can pick
single packets to withhold from single participants (`Relay.forward_filter`).

Everything runs on one background thread; `close()` stops it. Only loopback addresses
are accepted for binding.
"""

from __future__ import annotations

import heapq
import ipaddress
import random
import select
import socket
import struct
import threading
import time
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Callable, NamedTuple

HELLO, ACCEPT, AUDIO, KEEPALIVE, KEEPALIVE_REPLY, BYE, VIDEO, KEYFRAME = (
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48)
MIN_LENGTH = {HELLO: 17, ACCEPT: 5, AUDIO: 12, KEEPALIVE: 13, KEEPALIVE_REPLY: 13, BYE: 1,
              VIDEO: 19, KEYFRAME: 6}
MAX_DATAGRAM = 1200
HOLD_LIMIT = 0.1  # seconds a reordered packet waits at most for one to overtake it


def hello(ticket: bytes) -> bytes:
    return bytes([HELLO]) + ticket


def accept(participant: int) -> bytes:
    return bytes([ACCEPT]) + struct.pack(">I", participant)


def keepalive(value32: int = 0, value64: int = 0) -> bytes:
    return struct.pack(">BIQ", KEEPALIVE, value32, value64)


def audio_frame(sender: int, sequence: int, timestamp: int, flags: int, payload: bytes) -> bytes:
    return struct.pack(">BIHIB", AUDIO, sender, sequence, timestamp, flags) + payload


VIDEO_HEADER = struct.Struct(">BIBIIBHH")


class VideoHeader(NamedTuple):
    sender: int
    stream: int
    frame_id: int
    timestamp: int
    flags: int
    index: int
    count: int


def video_fragment(sender: int, stream: int, frame_id: int, timestamp: int, flags: int,
                   index: int, count: int, payload: bytes) -> bytes:
    return VIDEO_HEADER.pack(VIDEO, sender, stream, frame_id, timestamp, flags,
                             index, count) + payload


def video_header(datagram: bytes) -> VideoHeader | None:
    """The header fields of a 'G' packet, or None for any other datagram."""
    if packet_type(datagram) != VIDEO:
        return None
    return VideoHeader(*VIDEO_HEADER.unpack_from(datagram)[1:])


def request_keyframe(participant: int, stream: int) -> bytes:
    return struct.pack(">BIB", KEYFRAME, participant, stream)


def packet_type(datagram: bytes) -> int | None:
    """The first byte of a well-formed datagram, or None for one the relay ignores."""
    if not datagram or len(datagram) > MAX_DATAGRAM:
        return None
    kind = datagram[0]
    if kind not in MIN_LENGTH or len(datagram) < MIN_LENGTH[kind]:
        return None
    return kind


@dataclass
class Impairment:
    """What happens to forwarded media ('C', 'G', 'H'); handshake and keepalives are never
    impaired. Probabilities are drawn from a seeded generator so runs repeat."""
    drop: float = 0.0        # chance that a packet is lost
    duplicate: float = 0.0   # chance that a packet is sent twice
    reorder: float = 0.0     # chance that a packet is held back and sent after the next one
    delay: float = 0.0       # seconds every forwarded packet waits
    jitter: float = 0.0      # extra random wait, uniform in [0, jitter) seconds
    seed: int = 1


@dataclass
class Admission:
    participant: int
    channel: int
    accept_as: int | None = None      # answer with another participant id
    answer_first: bytes | None = None  # send this datagram before the Accept
    silent: bool = False               # admit nothing, answer nothing


@dataclass
class Participant:
    participant: int
    channel: int
    address: tuple
    received: Counter = field(default_factory=Counter)   # packet letter -> count
    forwarded: Counter = field(default_factory=Counter)  # packet letter -> count sent to it


class Relay:
    """A test relay on a loopback address. Use as a context manager or call `close()`."""

    def __init__(self, host: str = "127.0.0.1", impairment: Impairment | None = None):
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError(f"test relay binds to loopback only, not {host}")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._sock = socket.socket(family, socket.SOCK_DGRAM)
        # Room for bursts (floods in the hostile-peer tests) while this thread catches up.
        for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            self._sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
        self._sock.bind((host, 0))
        self._sock.setblocking(False)
        self.host = host
        self.port = self._sock.getsockname()[1]
        self.impairment = impairment or Impairment()
        # Called on the relay thread as forward_filter(datagram, sender, target), with
        # participant ids, for every packet about to be forwarded ('C', 'G', 'H'), before
        # any impairment; the packet goes to `target` only if it returns true.
        self.forward_filter: Callable[[bytes, int, int], bool] | None = None
        self._rng = random.Random(self.impairment.seed)
        self._lock = threading.Lock()
        self._admissions: dict[bytes, Admission] = {}
        self._by_address: dict[tuple, Participant] = {}
        # Per destination: a packet held back for reordering, with the time it was held.
        self._held: dict[tuple, tuple[bytes, float]] = {}
        self._timed: list[tuple[float, int, bytes, tuple]] = []
        self._order = 0
        self.unknown_hellos = 0
        self.ignored = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="test-relay", daemon=True)
        self._thread.start()

    @property
    def address(self) -> str:
        """The relay address as the gateway writes it into a Ready event."""
        if ":" in self.host:
            return f"[{self.host}]:{self.port}"
        return f"{self.host}:{self.port}"

    def admit(self, ticket: bytes, participant: int, channel: int, *,
              accept_as: int | None = None, answer_first: bytes | None = None,
              silent: bool = False) -> None:
        """Tells the relay about a ticket; a Hello carrying it is answered with an Accept."""
        with self._lock:
            self._admissions[bytes(ticket)] = Admission(participant, channel, accept_as,
                                                        answer_first, silent)

    def forget(self, participant: int) -> None:
        """Removes a participant (and its tickets); its packets are ignored afterwards."""
        with self._lock:
            for ticket in [t for t, a in self._admissions.items() if a.participant == participant]:
                del self._admissions[ticket]
            for address in [a for a, p in self._by_address.items() if p.participant == participant]:
                del self._by_address[address]

    def send_raw(self, datagram: bytes, address: tuple) -> None:
        """Sends any bytes from the relay's own address, e.g. to test hostile input."""
        with self._lock:
            self._send(datagram, address)

    def participants(self) -> dict[int, Participant]:
        with self._lock:
            return {p.participant: p for p in self._by_address.values()}

    def stats(self, participant: int) -> Participant | None:
        return self.participants().get(participant)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)
        self._sock.close()

    def __enter__(self) -> Relay:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # The relay thread.

    def _run(self) -> None:
        while not self._stop.is_set():
            timeout = 0.05
            if self._timed:
                timeout = max(0.0, min(timeout, self._timed[0][0] - time.monotonic()))
            readable, _, _ = select.select([self._sock], [], [], timeout)
            if readable:
                # Drain what is queued without blocking; bounded so timed sends keep up.
                for _ in range(256):
                    try:
                        data, source = self._sock.recvfrom(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        # An ICMP error for an earlier send to a participant that went away.
                        continue
                    with self._lock:
                        self._handle(data, source)
            self._flush_timed()

    def _handle(self, data: bytes, source: tuple) -> None:
        kind = packet_type(data)
        if kind == HELLO:
            self._on_hello(data, source)
            return
        sender = self._by_address.get(source)
        if kind is None or sender is None:
            self.ignored += 1
            return
        sender.received[chr(kind)] += 1
        if kind == KEEPALIVE:
            self._send(bytes([KEEPALIVE_REPLY]) + data[1:13], source)
        elif kind in (AUDIO, VIDEO):
            for other in self._by_address.values():
                if other is not sender and other.channel == sender.channel:
                    self._forward(data, sender, other)
        elif kind == KEYFRAME:
            target = struct.unpack_from(">I", data, 1)[0]
            for other in self._by_address.values():
                if other.participant == target and other.channel == sender.channel:
                    self._forward(data, sender, other)
        else:
            self.ignored += 1

    def _on_hello(self, data: bytes, source: tuple) -> None:
        admission = self._admissions.get(bytes(data[1:17]))
        if admission is None or admission.silent:
            self.unknown_hellos += 1
            return
        # A participant that connects again replaces its earlier link.
        for address in [a for a, p in self._by_address.items()
                        if p.participant == admission.participant]:
            del self._by_address[address]
        self._by_address[source] = Participant(admission.participant, admission.channel, source)
        if admission.answer_first is not None:
            self._send(admission.answer_first, source)
        answer = admission.participant if admission.accept_as is None else admission.accept_as
        self._send(accept(answer), source)

    def _forward(self, data: bytes, sender: Participant, target: Participant) -> None:
        chosen = self.forward_filter
        if chosen is not None and not chosen(data, sender.participant, target.participant):
            return
        imp = self.impairment
        if imp.drop and self._rng.random() < imp.drop:
            return
        copies = 2 if imp.duplicate and self._rng.random() < imp.duplicate else 1
        target.forwarded[chr(data[0])] += copies
        for _ in range(copies):
            held = self._held.pop(target.address, None)
            if held is None and imp.reorder and self._rng.random() < imp.reorder:
                self._held[target.address] = (data, time.monotonic())
                continue
            self._schedule(data, target.address)
            if held is not None:
                self._schedule(held[0], target.address)

    def _schedule(self, data: bytes, address: tuple) -> None:
        imp = self.impairment
        wait = imp.delay + (self._rng.random() * imp.jitter if imp.jitter else 0.0)
        if wait <= 0:
            self._send(data, address)
            return
        self._order += 1
        heapq.heappush(self._timed, (time.monotonic() + wait, self._order, data, address))

    def _flush_timed(self) -> None:
        now = time.monotonic()
        with self._lock:
            # A held packet that no later one overtook within 100 ms goes out late anyway.
            for address, (data, since) in list(self._held.items()):
                if now - since >= HOLD_LIMIT:
                    del self._held[address]
                    self._schedule(data, address)
            while self._timed and self._timed[0][0] <= now:
                _, _, data, address = heapq.heappop(self._timed)
                self._send(data, address)

    def _send(self, data: bytes, address: tuple) -> None:
        try:
            self._sock.sendto(data, address)
        except OSError:
            pass  # the participant's socket is gone; like a real network, say nothing


def closed_udp_port(host: str = "127.0.0.1") -> int:
    """A loopback UDP port with nobody listening (bound briefly, then released)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def new_ticket(rng: random.Random | None = None) -> bytes:
    rng = rng or random.SystemRandom()
    return bytes(rng.getrandbits(8) for _ in range(16))
