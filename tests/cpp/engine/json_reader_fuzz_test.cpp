// Randomized inputs for the voice-event reader: it must never crash, loop or read outside
// the text (run under the sanitizer build), it must accept exactly the JSON texts that an
// independent strict parser accepts and decode their strings and keys as it does, and its
// messages must carry strings whole, NUL and C1 control characters included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/json_reader.h"
#include "engine/voice_event.h"
#include "media/video_payload.h"

namespace zandrel::engine {
namespace {

const std::vector<std::string> kSeeds = {
    R"({"kind":"ready","channel":1,"sfu":"h:1","ticket":"AAEC","participant":2,"create_group":false})",
    R"(["add_member",3,4,"a2V5"])",
    R"({"kind":"keyframe_request","channel":1,"source":{"camera":null}})",
    R"({"x":[1,-2.5e-3,true,null,{"y":"\u00e9\n\"\\"}],"kind":"moved","to":2,"channel":1})",
    R"(["rejected",1,"\ud83d\ude00 tab\t"])",
    "  [\"commit\" , 1 ,\n 2 , \"\" ]  ",
    "{\"k\\u0000\\u0085\":\"\\u0000x\xc2\x9f\",\"kind\":\"removed\",\"\xc2\x80\":[\"\\u009f\"],\"channel\":1}",
};

// Pieces that mutations splice in: structure, literals, escapes and number parts.
const std::vector<std::string> kPieces = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", " ", "\n", "0", "1", "-", ".", "e", "E", "+",
    "null", "true", "fals", "\\u", "D83D", "DC00", "\\uD800", "\"kind\"", "\"removed\"",
    "\x01", "9999999999999999999999", "1e400", "\"channel\"", "=", "A", "/", "\t",
    std::string(1, '\0'), "\\u0000", "\\u0085", "\\u009F", "\xc2\x80", "\xc2\x85", "\xc2\x9f",
    "\x7f"};

std::string mutate(std::string text, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 3) {
      case 0:
        text.insert(at, kPieces[rng() % kPieces.size()]);
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1 + rng() % 3);
        break;
      default:
        if (at < text.size()) text[at] = kPieces[rng() % kPieces.size()][0];
    }
  }
  return text;
}

// The offset that a reported position stands for.
std::size_t offset_of(std::string_view text, const TextPosition& pos) {
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < pos.line; ++line) {
    line_start = text.find('\n', line_start) + 1;
  }
  return line_start + pos.column;
}

TEST(JsonReaderFuzz, MutatedEventsNeverFaultAndPositionsStayInTheText) {
  std::mt19937 rng(1234);
  int read = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string text = mutate(kSeeds[rng() % kSeeds.size()], rng);
    // An exact-size copy, so any read past the end is caught by the sanitizer build.
    auto buffer = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), buffer.get());
    const std::string_view view(buffer.get(), text.size());
    const auto event = deserialize_voice_event(view);
    if (event) {
      ++read;
      continue;
    }
    const JsonReadError& error = event.error();
    ASSERT_FALSE(error.message.empty()) << text;
    if (error.position) {
      ASSERT_GE(error.position->line, 1u) << text;
      ASSERT_LE(offset_of(view, *error.position), view.size()) << text << " " << error.display();
    }
  }
  // The mutations are mild enough that some texts still read as events.
  EXPECT_GT(read, 100);
}

// Whether a value read by the reader holds the same strings, keys and shape as the
// reference parser's; members with the same key count as the last of them, as there.
bool same_value(const JsonValue& ours, const nlohmann::json& theirs) {
  switch (ours.type) {
    case JsonValue::Type::Null:
      return theirs.is_null();
    case JsonValue::Type::Bool:
      return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
    case JsonValue::Type::U64:
    case JsonValue::Type::I64:
    case JsonValue::Type::F64:
      return theirs.is_number();
    case JsonValue::Type::String:
      return theirs.is_string() && theirs.get<std::string>() == ours.string;
    case JsonValue::Type::Array:
      if (!theirs.is_array() || theirs.size() != ours.items.size()) return false;
      for (std::size_t i = 0; i < ours.items.size(); ++i) {
        if (!same_value(ours.items[i], theirs[i])) return false;
      }
      return true;
    case JsonValue::Type::Object: {
      if (!theirs.is_object()) return false;
      std::map<std::string, const JsonValue*> last;
      for (const auto& member : ours.members) last[member.key] = &member.value;
      if (last.size() != theirs.size()) return false;
      for (const auto& [key, value] : last) {
        const auto it = theirs.find(key);
        if (it == theirs.end() || !same_value(*value, *it)) return false;
      }
      return true;
    }
  }
  return false;
}

TEST(JsonReaderFuzz, AcceptsAndDecodesExactlyWhatAStrictParserDoes) {
  std::mt19937 rng(99);
  for (int round = 0; round < 30000; ++round) {
    std::string text = kSeeds[rng() % kSeeds.size()];
    if (rng() % 2 == 0) text = mutate(text, rng);
    // The reader's text comes from a Python str, which is always UTF-8.
    if (!media::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
      continue;
    }
    auto buffer = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), buffer.get());
    const std::string_view view(buffer.get(), text.size());

    JsonReader reader(view);
    JsonValue value;
    auto parsed = reader.parse_value(value, 0);
    if (parsed && reader.skip_whitespace()) parsed = std::unexpected(reader.peek_error("trailing"));
    // The reference parser turns huge numbers into infinity instead of refusing them.
    if (!parsed && parsed.error().message == "number out of range") continue;
    // The reference takes a raw NUL outside a string for the end of the text; 0x01 is
    // refused wherever NUL is, so it stands in for it.
    std::string reference_text = text;
    std::replace(reference_text.begin(), reference_text.end(), '\0', '\x01');
    const auto reference = nlohmann::json::parse(reference_text, nullptr, false);
    ASSERT_EQ(parsed.has_value(), !reference.is_discarded())
        << text << "\n" << (parsed ? std::string("accepted") : parsed.error().display());
    if (parsed) {
      ASSERT_TRUE(same_value(value, reference)) << text;
    }
  }
}

// What strings in messages are made of: NUL and other C0 controls, DEL, C1 controls, the
// quote and the backslash, between plain characters.
const std::vector<char32_t> kAlphabet = {U'a',  U' ', U'"',  U'\\', 0x00,  0x01,   U'\n',
                                         U'\t', 0x1F, 0x7F,  0x80,   0x85,  0x9F,   0xA0,
                                         0xE9,  0x20AC, 0x1F600};

// One code point as a JSON escape (a surrogate pair beyond U+FFFF).
std::string json_escape(char32_t cp) {
  if (cp >= 0x10000) {
    return json_escape(0xD800 + ((cp - 0x10000) >> 10)) +
           json_escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
  return escape;
}

// One code point as UTF-8, as the reference parser decodes its escape.
std::string utf8(char32_t cp) {
  return nlohmann::json::parse("\"" + json_escape(cp) + "\"").get<std::string>();
}

struct RandomString {
  std::string raw;   // the decoded text
  std::string json;  // a JSON string literal for it, each character raw or escaped at random
};

RandomString random_string(std::mt19937& rng) {
  RandomString s{"", "\""};
  for (std::size_t i = 0, length = 1 + rng() % 8; i < length; ++i) {
    const char32_t cp = kAlphabet[rng() % kAlphabet.size()];
    const bool must_escape = cp < 0x20 || cp == U'"' || cp == U'\\';
    s.raw += utf8(cp);
    s.json += must_escape || rng() % 2 == 0 ? json_escape(cp) : utf8(cp);
  }
  s.json += '"';
  return s;
}

// Reads a "string {}" rendering back to its text, failing the test where a control
// character or a quote stands unescaped.
std::string undo_rendering(std::string_view rendered) {
  EXPECT_TRUE(rendered.size() >= 2 && rendered.front() == '"' && rendered.back() == '"')
      << rendered;
  if (rendered.size() < 2) return {};
  const std::string_view inner = rendered.substr(1, rendered.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const auto byte = static_cast<unsigned char>(inner[i]);
    const bool c1 = byte == 0xC2 && i + 1 < inner.size() &&
                    static_cast<unsigned char>(inner[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(inner[i + 1]) <= 0x9F;
    EXPECT_FALSE(byte < 0x20 || byte == 0x7F || c1 || byte == '"') << rendered;
    if (byte != '\\' || i + 1 == inner.size()) {
      text.push_back(inner[i]);
      continue;
    }
    switch (inner[++i]) {
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case '0': text += '\0'; break;
      case 'u': {
        const std::size_t close = inner.find('}', i);
        EXPECT_TRUE(inner[i + 1] == '{' && close != std::string_view::npos) << rendered;
        if (close == std::string_view::npos) return text;
        text += utf8(static_cast<char32_t>(
            std::stoul(std::string(inner.substr(i + 2, close - i - 2)), nullptr, 16)));
        i = close;
        break;
      }
      default: text += inner[i];
    }
  }
  return text;
}

std::string refusal(const std::string& text) {
  const auto event = deserialize_voice_event(text);
  return event ? "<read>" : event.error().display();
}

TEST(JsonReaderFuzz, MessagesKeepStringsWholeAndEscapeEveryControlCharacter) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const RandomString s = random_string(rng);
    // A kind names no variant: quoted as it is, with the position just after it.
    const std::string kind = refusal("{\"kind\":" + s.json + "}");
    const std::string prefix = "unknown variant `" + s.raw + "`, expected one of ";
    const std::string suffix = " at line 1 column " + std::to_string(8 + s.json.size());
    ASSERT_EQ(kind.substr(0, prefix.size()), prefix) << s.json;
    ASSERT_TRUE(kind.ends_with(suffix)) << s.json << "\n" << kind;

    const std::string source = refusal(R"(["keyframe_request",1,)" + s.json + "]");
    ASSERT_EQ(source, "unknown variant `" + s.raw + "`, expected `screen` or `camera`");

    // In a key (passed over) and in a field's value (described, escaped).
    const RandomString key = random_string(rng);
    const std::string field =
        refusal("{" + key.json + R"(:1,"kind":"removed","channel":)" + s.json + "}");
    const std::string head = "invalid type: string ";
    const std::string tail = ", expected u64";
    ASSERT_TRUE(field.starts_with(head) && field.ends_with(tail)) << field;
    EXPECT_EQ(undo_rendering(std::string_view(field).substr(
                  head.size(), field.size() - head.size() - tail.size())),
              s.raw)
        << field;
  }
}

}  // namespace
}  // namespace zandrel::engine
