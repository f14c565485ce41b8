import zandrel_chat_voice


def test_module_imports():
    assert zandrel_chat_voice.__name__ == "zandrel_chat_voice"
