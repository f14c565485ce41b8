"""A short engine session: import the module and show what it offers."""
import zandrel_chat_voice

print("zandrel_chat_voice loaded:", zandrel_chat_voice.__name__)
