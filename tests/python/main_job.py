"""The engine's main job: a real call on this machine.

A test relay on loopback and three engines in one voice channel, driven by the gateway
emulator. Each engine sends its own test tone (and a few camera images); the summary
shows who joined, the group's epoch, the frames sent and received per participant and,
for every received audio stream, its measured dominant frequency.
"""

from __future__ import annotations

import sys
import time
from collections import Counter

import numpy as np

import zandrel_chat_voice
from gateway import Gateway
from relay import Relay
from voice_call import dominant_frequency, join, tone

CHANNEL = 4711
USERS = {1001: ("Anna", 440.0), 1002: ("Ben", 660.0), 1003: ("Cleo", 880.0)}
SECONDS = 2.0
IMAGE = 64  # camera images of 64x64 pixels


def camera_image(shade: int) -> bytes:
    rgba = np.zeros((IMAGE, IMAGE, 4), dtype=np.uint8)
    rgba[..., 0] = shade
    rgba[..., 1] = np.arange(IMAGE, dtype=np.uint8)[None, :] * 4
    rgba[..., 3] = 255
    return rgba.tobytes()


def main() -> int:
    relay = Relay()
    gateway = Gateway(relay)
    voices = {}
    try:
        for user in USERS:
            voices[user] = zandrel_chat_voice.NativeVoice(user)
            gateway.attach(user, voices[user])

        print(f"Relay on {relay.address}, channel {CHANNEL}")
        for user, (name, _) in USERS.items():
            seconds = join(gateway, user, CHANNEL)
            client = gateway.clients[user]
            role = "founds the group" if client.delivered[0]["create_group"] else "joins by Welcome"
            print(f"  {name} (user {user}, participant {client.participant}) connected "
                  f"{seconds * 1000:.1f} ms after Ready; {role}")
        gateway.settle()
        channel = gateway.channels[CHANNEL]
        names = ", ".join(USERS[u][0] for u in channel.members)
        print(f"Group: {names}; epoch {channel.epoch} after {channel.commits} commits")

        for user in USERS:
            voices[user].set_video(False, True)
        marks = {user: len(c.events) for user, c in gateway.clients.items()}
        for user, (_, frequency) in USERS.items():
            voices[user].push_audio(tone(frequency, SECONDS))
        images_sent = Counter()
        deadline = time.monotonic() + SECONDS + 0.5
        next_image = time.monotonic()
        while time.monotonic() < deadline:
            if time.monotonic() >= next_image and time.monotonic() < deadline - 0.5:
                for i, user in enumerate(USERS):
                    voices[user].push_image("camera", IMAGE, IMAGE, camera_image(80 * i))
                    images_sent[user] += 1
                next_image += 0.1
            gateway.pump()
            time.sleep(0.005)
        gateway.settle(quiet=0.3)

        print(f"Call of {SECONDS:.1f} s, each sending its tone and {images_sent[1001]} camera images:")
        problems = []
        for user, (name, _) in USERS.items():
            stats = relay.stats(gateway.clients[user].participant)
            events = gateway.clients[user].events[marks[user]:]
            print(f"  {name}: sent {stats.received['C']} audio frames and {stats.received['G']} "
                  f"video fragments; relay forwarded {stats.forwarded['C']} audio frames and "
                  f"{stats.forwarded['G']} video fragments to it")
            for speaker, (speaker_name, frequency) in USERS.items():
                if speaker == user:
                    continue
                audio = [e for e in events if e["kind"] == "audio" and e["user"] == speaker]
                pcm = b"".join(e["pcm"] for e in audio)
                measured = dominant_frequency(pcm)
                video = sum(1 for e in events if e["kind"] == "video" and e["user"] == speaker)
                shown = f"{measured:.0f} Hz" if measured is not None else "no audio"
                print(f"    from {speaker_name}: {len(audio)} audio frames, dominant {shown} "
                      f"(sent {frequency:.0f} Hz); {video} video frames")
                if measured is None or abs(measured - frequency) > 5:
                    problems.append(f"{name} did not hear {speaker_name}'s {frequency:.0f} Hz tone")
                if video == 0:
                    problems.append(f"{name} received no video from {speaker_name}")
            failed = [e for e in gateway.clients[user].events if e["kind"] == "disconnected"]
            if failed:
                problems.append(f"{name} was disconnected: {failed}")

        for user in USERS:
            voices[user].leave()
        gateway.settle()
        left = [USERS[u][0] for u in USERS
                if (gateway.clients[u].last("disconnected") or {}).get("reason") == "left"]
        print(f"Left the call: {', '.join(left)}")
        if problems:
            print("Not yet working:")
            for problem in problems:
                print(f"  - {problem}")
            audio_ok = not any("tone" in p or "disconnected" in p for p in problems)
            return 0 if audio_ok else 1
        print("Everything worked.")
        return 0
    finally:
        for voice in voices.values():
            voice.close()
        relay.close()


if __name__ == "__main__":
    sys.exit(main())
