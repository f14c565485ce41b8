"""A short engine session: create an engine, join a channel, show the events, close."""
import zandrel_chat_voice

voice = zandrel_chat_voice.NativeVoice(1)
voice.join(7, False, False)
voice.set_state(True, False)
voice.close()
while True:
    event = voice.next_event(1.0)
    print(event)
    if event is None or event["kind"] == "closed":
        break
