// Randomized inputs for the voice-event reader: it must never crash, loop or read outside
// the text (run under the sanitizer build), and it must accept exactly the JSON texts that
// an independent strict parser accepts.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/json_reader.h"
#include "engine/voice_event.h"

namespace zandrel::engine {
namespace {

const std::vector<std::string> kSeeds = {
    R"({"kind":"ready","channel":1,"sfu":"h:1","ticket":"AAEC","participant":2,"create_group":false})",
    R"(["add_member",3,4,"a2V5"])",
    R"({"kind":"keyframe_request","channel":1,"source":{"camera":null}})",
    R"({"x":[1,-2.5e-3,true,null,{"y":"\u00e9\n\"\\"}],"kind":"moved","to":2,"channel":1})",
    R"(["rejected",1,"\ud83d\ude00 tab\t"])",
    "  [\"commit\" , 1 ,\n 2 , \"\" ]  ",
};

// Pieces that mutations splice in: structure, literals, escapes and number parts.
const std::vector<std::string> kPieces = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", " ", "\n", "0", "1", "-", ".", "e", "E", "+",
    "null", "true", "fals", "\\u", "D83D", "DC00", "\\uD800", "\"kind\"", "\"removed\"",
    "\x01", "9999999999999999999999", "1e400", "\"channel\"", "=", "A", "/", "\t"};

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

TEST(JsonReaderFuzz, AcceptsExactlyWhatAStrictParserAccepts) {
  std::mt19937 rng(99);
  for (int round = 0; round < 30000; ++round) {
    std::string text = kSeeds[rng() % kSeeds.size()];
    if (rng() % 2 == 0) text = mutate(text, rng);
    auto buffer = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), buffer.get());
    const std::string_view view(buffer.get(), text.size());

    JsonReader reader(view);
    JsonValue value;
    auto parsed = reader.parse_value(value, 0);
    if (parsed && reader.skip_whitespace()) parsed = std::unexpected(reader.peek_error("trailing"));
    // The reference parser turns huge numbers into infinity instead of refusing them.
    if (!parsed && parsed.error().message == "number out of range") continue;
    ASSERT_EQ(parsed.has_value(), nlohmann::json::accept(text))
        << text << "\n" << (parsed ? std::string("accepted") : parsed.error().display());
  }
}

}  // namespace
}  // namespace zandrel::engine
