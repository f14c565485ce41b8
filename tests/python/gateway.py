"""A chat gateway emulator for tests: drives several `NativeVoice` objects as a server would.

Each engine is attached under its user id. `pump()` reads every engine's events: the
"send" events carry gateway messages, which the emulator answers with voice events, and
all other events are kept per engine in `Client.events` for the test to inspect.

How the emulator answers:
- join_voice: a Ready with a fresh ticket and participant id, registered with the test
  relay; the first participant of a channel is told to found the MLS group.
- voice_key_package: an AddMember to the channel's committer (its oldest group member);
  in a channel with no group member left, a CreateGroup to the sender instead.
- voice_commit: a Commit to every other group member and a Welcome to the new member.
- leave_voice: the user leaves; a RemoveMember goes to the committer, and adds that were
  waiting for a committer who left go to the new one.
- On request: Rejected, Removed, Moved and KeyframeRequest; a group founded again
  mid-call (`refound_group`): the founder alone in the new group, every other voice user
  handed its Ready again and added anew through the answers above; and a member taken out
  of the group while it stays in voice (`remove_from_group`) and added back (`add_back`).
- A slow gateway: `hold(kinds)` keeps back the voice events of those kinds, in order,
  until `release()` hands them on.

The emulator knows nothing of MLS; it only routes what the engines produce.
"""

from __future__ import annotations

import base64
import itertools
import json
import time
from dataclasses import dataclass, field
from typing import Any, Callable

from relay import Relay, new_ticket


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    return base64.b64decode(text, validate=True)


@dataclass
class Client:
    user: int
    voice: Any                      # a NativeVoice, or anything with handle_event/next_event
    channel: int | None = None      # the channel the gateway has this user in
    participant: int | None = None
    ticket: bytes | None = None     # the relay ticket of its last Ready
    events: list[dict] = field(default_factory=list)     # engine events other than "send"
    messages: list[dict] = field(default_factory=list)   # gateway messages it sent
    delivered: list[dict] = field(default_factory=list)  # voice events handed to it
    state: dict = field(default_factory=dict)            # last update_voice_state
    watching: set = field(default_factory=set)           # (user, source) pairs
    reject_next_join: str | None = None
    closed: bool = False
    ready_at: float | None = None      # monotonic time the last Ready was handed to the engine
    welcomed_at: float | None = None   # monotonic time the last Welcome was handed to it
    connected_at: float | None = None  # monotonic time its last "connected" event was read

    def kinds(self) -> list[str]:
        return [e["kind"] for e in self.events]

    def last(self, kind: str) -> dict | None:
        for event in reversed(self.events):
            if event["kind"] == kind:
                return event
        return None


@dataclass
class Channel:
    channel: int
    voice: dict[int, int] = field(default_factory=dict)    # user -> participant id
    members: list[int] = field(default_factory=list)       # MLS group members, oldest first
    pending: dict[int, bytes] = field(default_factory=dict)  # user -> key package to add
    removing: set[int] = field(default_factory=set)  # members whose removal the next commit is
    commits: int = 0                                        # commits routed in this channel
    epoch: int | None = None  # the group's epoch as the routed commits tell it; None: no group

    @property
    def committer(self) -> int | None:
        return self.members[0] if self.members else None


class Gateway:
    def __init__(self, relay: Relay | None, *, relay_address: str | None = None):
        """`relay_address` overrides the address written into Ready events (for tests that
        point engines at a relay that is not there or does not answer)."""
        self.relay = relay
        self.relay_address = relay_address
        self.clients: dict[int, Client] = {}
        self.channels: dict[int, Channel] = {}
        self._participants = itertools.count(1)
        self.admission_options: dict[int, dict] = {}  # user -> extra Relay.admit options
        self._held_kinds: frozenset[str] = frozenset()
        self._held: list[tuple[int, dict]] = []  # (user, voice event) in routing order

    def attach(self, user: int, voice: Any) -> Client:
        client = Client(user, voice)
        self.clients[user] = client
        return client

    def channel(self, channel: int) -> Channel:
        return self.channels.setdefault(channel, Channel(channel))

    # Reading the engines.

    def pump(self, timeout: float = 0.0) -> int:
        """Reads every queued event of every engine once round; returns how many it read."""
        count = 0
        for client in list(self.clients.values()):
            if client.closed:
                continue
            for _ in range(10000):
                event = client.voice.next_event(timeout if count == 0 else 0)
                if event is None:
                    break
                count += 1
                self._take(client, event)
                if client.closed:
                    break
        return count

    def _take(self, client: Client, event: dict) -> None:
        if event["kind"] == "send":
            message = json.loads(event["message"])
            client.messages.append(message)
            self._on_message(client, message)
            return
        client.events.append(event)
        if event["kind"] == "connected":
            client.connected_at = time.monotonic()
        elif event["kind"] == "closed":
            client.closed = True

    def run_until(self, predicate: Callable[[], bool], timeout: float = 10.0,
                  wait_on: int | None = None) -> bool:
        """Pumps until `predicate()` holds or `timeout` seconds have passed. Between rounds
        it waits on the engine of user `wait_on`, if given, so that its events are read as
        soon as they are produced."""
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            if predicate():
                return True
            if time.monotonic() >= deadline:
                return False
            client = self.clients.get(wait_on) if wait_on is not None else None
            if client is None or client.closed:
                time.sleep(0.005)
            elif (event := client.voice.next_event(0.005)) is not None:
                self._take(client, event)

    def settle(self, quiet: float = 0.3, timeout: float = 10.0) -> None:
        """Pumps until no engine has produced an event for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last = time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - last < quiet:
            if self.pump():
                last = time.monotonic()
            else:
                time.sleep(0.005)

    # Voice events to the engines.

    def hold(self, *kinds: str) -> None:
        """Keeps back every voice event of these kinds from now on, until `release()`."""
        self._held_kinds = frozenset(kinds)

    def release(self) -> None:
        """Hands on what was held, in the order it was routed, and holds nothing more."""
        self._held_kinds = frozenset()
        held, self._held = self._held, []
        for user, event in held:
            self.deliver(user, event)

    def deliver(self, user: int, event: dict) -> None:
        if event["kind"] in self._held_kinds:
            self._held.append((user, event))
            return
        client = self.clients[user]
        client.delivered.append(event)
        text = json.dumps(event)
        if event["kind"] == "ready":
            client.ready_at = time.monotonic()
        elif event["kind"] == "welcome":
            client.welcomed_at = time.monotonic()
        client.voice.handle_event(text)

    def reject_next_join(self, user: int, reason: str) -> None:
        self.clients[user].reject_next_join = reason

    def reject(self, user: int, reason: str) -> None:
        client = self.clients[user]
        channel = client.channel
        self._drop_from_channel(client)
        self.deliver(user, {"kind": "rejected", "channel": channel, "reason": reason})

    def remove(self, user: int) -> None:
        client = self.clients[user]
        channel = client.channel
        self._drop_from_channel(client)
        self.deliver(user, {"kind": "removed", "channel": channel})

    def move(self, user: int, to: int) -> None:
        client = self.clients[user]
        channel = client.channel
        self._drop_from_channel(client)
        self.deliver(user, {"kind": "moved", "channel": channel, "to": to})

    def keyframe_request(self, user: int, source: str) -> None:
        client = self.clients[user]
        self.deliver(user, {"kind": "keyframe_request", "channel": client.channel,
                            "source": source})

    def refound_group(self, channel_id: int, founder: int, via_ready: bool = False) -> None:
        """Founds the channel's group again while everybody stays connected to the relay:
        `founder` becomes its only member through a CreateGroup, or with `via_ready` through
        a Ready with create_group; every other voice user gets a Ready without it. Readys
        repeat the user's ticket and participant id. The others then publish key packages
        and are added to the new group like newcomers."""
        channel = self.channels[channel_id]
        if founder not in channel.voice:
            raise ValueError(f"user {founder} is not in voice channel {channel_id}")
        channel.members = [founder]
        channel.pending.clear()
        channel.epoch = 0
        if via_ready:
            self.deliver(founder, self._ready(self.clients[founder], create_group=True))
        else:
            self.deliver(founder, {"kind": "create_group", "channel": channel_id})
        for user in channel.voice:
            if user != founder:
                self.deliver(user, self._ready(self.clients[user], create_group=False))

    def remove_from_group(self, channel_id: int, user: int) -> None:
        """The committer removes `user` from the channel's group while the user stays in
        voice and on the relay. The commit reaches the user too, who takes its own removal
        in and is left with no group."""
        channel = self.channels[channel_id]
        if user not in channel.members or user == channel.committer:
            raise ValueError(f"user {user} is not a member other than the committer")
        channel.removing.add(user)
        self.deliver(channel.committer, {"kind": "remove_member", "channel": channel_id,
                                         "user": user})

    def add_back(self, channel_id: int, user: int) -> None:
        """Hands `user`, still in voice but out of the group, its Ready again with the same
        ticket and participant id: it publishes a key package and is added like a newcomer."""
        client = self.clients[user]
        if client.channel != channel_id or user in self.channels[channel_id].members:
            raise ValueError(f"user {user} is not in voice channel {channel_id} outside its group")
        self.deliver(user, self._ready(client, create_group=False))

    # Gateway messages from the engines.

    def _on_message(self, client: Client, message: dict) -> None:
        op = message["op"]
        data = message.get("d", {})
        if op == "join_voice":
            self._on_join(client, data)
        elif op == "leave_voice":
            self._drop_from_channel(client)
        elif op == "voice_key_package":
            self._on_key_package(client, data)
        elif op == "voice_commit":
            self._on_commit(client, data)
        elif op == "update_voice_state":
            client.state = dict(data)
        elif op == "watch_video":
            pair = (data["user"], data["source"])
            if data["watching"]:
                client.watching.add(pair)
            else:
                client.watching.discard(pair)
        else:
            raise AssertionError(f"unknown gateway message {message!r}")

    def _on_join(self, client: Client, data: dict) -> None:
        self._drop_from_channel(client)
        channel_id = data["channel"]
        if client.reject_next_join is not None:
            reason, client.reject_next_join = client.reject_next_join, None
            self.deliver(client.user, {"kind": "rejected", "channel": channel_id,
                                       "reason": reason})
            return
        channel = self.channel(channel_id)
        participant = next(self._participants)
        ticket = new_ticket()
        if self.relay is not None:
            self.relay.admit(ticket, participant, channel_id,
                             **self.admission_options.get(client.user, {}))
        client.channel = channel_id
        client.participant = participant
        client.ticket = ticket
        channel.voice[client.user] = participant
        founder = not channel.members
        if founder:
            channel.members.append(client.user)
            channel.epoch = 0
        self.deliver(client.user, self._ready(client, create_group=founder))

    def _ready(self, client: Client, create_group: bool) -> dict:
        address = self.relay_address or (self.relay.address if self.relay else "")
        return {"kind": "ready", "channel": client.channel, "sfu": address,
                "ticket": b64(client.ticket), "participant": client.participant,
                "create_group": create_group}

    def _on_key_package(self, client: Client, data: dict) -> None:
        channel = self.channels.get(data["channel"])
        if channel is None or client.user not in channel.voice:
            return
        if channel.committer is None:
            channel.members.append(client.user)
            channel.epoch = 0
            self.deliver(client.user, {"kind": "create_group", "channel": channel.channel})
            return
        channel.pending[client.user] = unb64(data["key_package"])
        self._ask_to_add(channel, client.user)

    def _ask_to_add(self, channel: Channel, user: int) -> None:
        self.deliver(channel.committer, {
            "kind": "add_member", "channel": channel.channel, "user": user,
            "key_package": b64(channel.pending[user])})

    def _on_commit(self, client: Client, data: dict) -> None:
        channel = self.channels.get(data["channel"])
        if channel is None or client.user not in channel.members:
            return
        channel.commits += 1
        channel.epoch = (channel.epoch or 0) + 1
        welcome = data.get("welcome")
        newcomer = welcome["user"] if welcome else None
        for member in channel.members:
            if member not in (client.user, newcomer):
                self.deliver(member, {"kind": "commit", "channel": channel.channel,
                                      "sender": client.user, "commit": data["commit"]})
        if welcome is None:
            # A removal: the removed members took it in above and are out of the group now.
            channel.members = [m for m in channel.members if m not in channel.removing]
            channel.removing.clear()
            return
        if newcomer not in channel.voice:
            # Added while leaving: the group takes it out again.
            self.deliver(client.user, {"kind": "remove_member", "channel": channel.channel,
                                       "user": newcomer})
            return
        channel.pending.pop(newcomer, None)
        if newcomer not in channel.members:
            channel.members.append(newcomer)
        self.deliver(newcomer, {"kind": "welcome", "channel": channel.channel,
                                "welcome": welcome["welcome"]})

    def _drop_from_channel(self, client: Client) -> None:
        """The user is no longer in its channel; the remaining group removes it."""
        if client.channel is None:
            return
        channel = self.channels[client.channel]
        if self.relay is not None and client.participant is not None:
            self.relay.forget(client.participant)
        channel.voice.pop(client.user, None)
        channel.pending.pop(client.user, None)
        was_committer = channel.committer == client.user
        was_member = client.user in channel.members
        if was_member:
            channel.members.remove(client.user)
            if not channel.members:
                channel.epoch = None
        client.channel = None
        client.participant = None
        client.ticket = None
        if channel.committer is None:
            if channel.pending:
                # Nobody left to add the waiting users: the first of them founds a new group.
                founder = next(iter(channel.pending))
                del channel.pending[founder]
                channel.members.append(founder)
                channel.epoch = 0
                self.deliver(founder, {"kind": "create_group", "channel": channel.channel})
                for user in list(channel.pending):
                    self._ask_to_add(channel, user)
            return
        if was_member:
            self.deliver(channel.committer, {"kind": "remove_member",
                                             "channel": channel.channel, "user": client.user})
        if was_committer:
            for user in list(channel.pending):
                self._ask_to_add(channel, user)
