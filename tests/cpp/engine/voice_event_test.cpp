/*
 * Checks deserialize_voice_event, which reads a voice event from JSON text in two forms: an object
 * whose kind member names the variant and whose other members are fields by name, or an array with
 * the kind first and the fields after it in a fixed order. Every failure renders through display()
 * as one exact message, and these tests pin that text down, position included. The syntax and
 * shape cases show that position as line and column; the field cases show messages without one.
 * deserialize_voice_event_prefix and check_end_of_text split reading an event from checking that
 * nothing follows it.
 */
#include "engine/voice_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::engine {
namespace {

using media::VideoSource;
using namespace std::string_literals;

// The ten kinds in the order the unknown-variant messages list them, each one in backticks.
constexpr const char* kAllKinds =
    "`ready`, `rejected`, `add_member`, `remove_member`, `commit`, `welcome`, `create_group`, "
    "`removed`, `moved`, `keyframe_request`";

// A successful read becomes "<read as kind>", so a case that expects a refusal fails with a
// mismatch that names the kind actually read.
std::string refusal(std::string_view text) {
  const auto event = deserialize_voice_event(text);
  if (event) return "<read as " + std::string(event->kind()) + ">";
  return event.error().display();
}

// Gives count opening brackets followed by as many closing ones; for example, nested_arrays(2) is
// [[]].
std::string nested_arrays(int count) {
  return std::string(static_cast<std::size_t>(count), '[') +
         std::string(static_cast<std::size_t>(count), ']');
}

// All six texts must read as Removed on channel 1. Member order is free, unknown members of any
// JSON type are skipped, and a key may be spelled with escapes. Whitespace may surround the value.
// 126 nested arrays inside a skipped member still fit, while 127 reach the recursion limit tested
// below.
TEST(VoiceEvent, ReadsBothFormsAndIgnoresOtherMembers) {
  const std::vector<std::string> texts = {
      R"({"kind":"removed","channel":1})",
      R"({"channel":1,"kind":"removed"})",
      R"({"x":[{"y":null}],"channel":1,"z":-2.5e3,"kind":"removed","w":"\"","v":true})",
      R"(  {"\u006bind" : "removed" , "channel" : 1}  )",
      " [\"removed\",1]\n\r\t ",
      R"({"kind":"removed","channel":1,"x":)" + nested_arrays(126) + "}",
  };
  for (const auto& text : texts) {
    const auto event = deserialize_voice_event(text);
    ASSERT_TRUE(event.has_value()) << text << ": " << event.error().display();
    const auto* removed = std::get_if<VoiceEvent::Removed>(&event->value);
    ASSERT_NE(removed, nullptr) << text;
    EXPECT_EQ(removed->channel, 1u);
  }
}

// Ready takes the largest u64 channel and the largest u32 participant, and byte fields such as the
// ticket arrive as base64 text.
TEST(VoiceEvent, ReadsEveryKindWithItsFields) {
  const auto ready = deserialize_voice_event(
      R"({"kind":"ready","channel":18446744073709551615,"sfu":"relay:9","participant":4294967295,)"
      R"("ticket":"AAECAwQFBgcICQoLDA0ODxA=","create_group":true})");
  ASSERT_TRUE(ready.has_value()) << ready.error().display();
  const auto& r = std::get<VoiceEvent::Ready>(ready->value);
  EXPECT_EQ(r.channel, 18446744073709551615u);
  EXPECT_EQ(r.sfu, "relay:9");
  EXPECT_EQ(r.ticket.size(), 17u);  // any length is read; the handler judges it
  EXPECT_EQ(r.ticket[16], 16);
  EXPECT_EQ(r.participant, 4294967295u);
  EXPECT_TRUE(r.create_group);

  // Escapes decode to UTF-8, with a surrogate pair becoming a single four-byte character.
  const auto rejected = deserialize_voice_event(R"(["rejected",2,"voll \u00fc\ud83d\ude00"])");
  ASSERT_TRUE(rejected.has_value()) << rejected.error().display();
  EXPECT_EQ(std::get<VoiceEvent::Rejected>(rejected->value).reason, "voll \xc3\xbc\xf0\x9f\x98\x80");

  // In the array form the fields follow the kind positionally: channel 3, user 4, then the key
  // package as base64.
  const auto add = deserialize_voice_event(R"(["add_member",3,4,"a2V5"])");
  ASSERT_TRUE(add.has_value());
  const auto& a = std::get<VoiceEvent::AddMember>(add->value);
  EXPECT_EQ(a.user, 4u);
  EXPECT_EQ(std::string(a.key_package.begin(), a.key_package.end()), "key");

  // An empty base64 string yields an empty byte vector, not a refusal.
  const auto commit = deserialize_voice_event(R"({"kind":"commit","channel":5,"sender":6,"commit":""})");
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(std::get<VoiceEvent::Commit>(commit->value).sender, 6u);
  EXPECT_TRUE(std::get<VoiceEvent::Commit>(commit->value).commit.empty());

  // channel() and kind() read the fields shared by every variant.
  const auto moved = deserialize_voice_event(R"(["moved",7,8])");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(std::get<VoiceEvent::Moved>(moved->value).to, 8u);
  EXPECT_EQ(moved->channel(), 7u);
  EXPECT_EQ(moved->kind(), "moved");

  // The source reads either as a bare name or as a map with a single key whose value is unit, and
  // both null and an empty map count as unit.
  for (const auto& [text, source] : std::vector<std::pair<std::string, VideoSource>>{
           {R"(["keyframe_request",1,"screen"])", VideoSource::Screen},
           {R"(["keyframe_request",1,{"camera":null}])", VideoSource::Camera},
           {R"(["keyframe_request",1,{"screen":{}}])", VideoSource::Screen}}) {
    const auto kf = deserialize_voice_event(text);
    ASSERT_TRUE(kf.has_value()) << text;
    EXPECT_EQ(std::get<VoiceEvent::KeyframeRequest>(kf->value).source, source) << text;
  }
  for (const auto& [text, kind] : std::vector<std::pair<std::string, std::string>>{
           {R"(["remove_member",1,2])", "remove_member"},
           {R"(["welcome",1,"AA=="])", "welcome"},
           {R"({"kind":"create_group","channel":0})", "create_group"}}) {
    const auto event = deserialize_voice_event(text);
    ASSERT_TRUE(event.has_value()) << text;
    EXPECT_EQ(event->kind(), kind);
  }
}

// One refused input and the exact text display() must give for it.
struct Refusal {
  std::string text;
  std::string display;
};

// Faults in the JSON text: every message with its position.
TEST(VoiceEvent, SyntaxRefusalsCarryTheirPosition) {
  const std::vector<Refusal> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"kind)", "EOF while parsing a string at line 1 column 6"},
      {R"({"kind")", "EOF while parsing an object at line 1 column 7"},
      {R"({"kind":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"kind" 1})", "expected `:` at line 1 column 9"},
      {R"(["removed" 1])", "expected `,` or `]` at line 1 column 12"},
      {R"({"kind":"removed" "x":1})", "expected `,` or `}` at line 1 column 19"},
      {R"({"kind":"removed","channel":nul})", "expected ident at line 1 column 32"},
      {R"({"kind":"removed","channel":tru)", "EOF while parsing a value at line 1 column 31"},
      {R"({"kind":"removed","channel":x})", "expected value at line 1 column 29"},
      {R"({"kind":"removed","channel":1,})", "trailing comma at line 1 column 31"},
      {R"(["removed",1,])", "trailing comma at line 1 column 14"},
      {R"(["removed",1,)", "EOF while parsing a value at line 1 column 13"},
      {R"({"kind":"removed",1:2})", "key must be a string at line 1 column 19"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"kind":"removed","channel":"\q"})", "invalid escape at line 1 column 31"},
      {R"({"kind":"removed","x":"\u12G4"})", "invalid escape at line 1 column 29"},
      {R"({"kind":"removed","x":"\u12)", "EOF while parsing a string at line 1 column 27"},
      {R"({"kind":"removed","x":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 29"},
      {R"({"kind":"removed","x":"\uD800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 35"},
      {R"({"kind":"removed","x":"\uD800x"})", "unexpected end of hex escape at line 1 column 30"},
      {R"({"kind":"removed","x":"\uD800\n"})", "unexpected end of hex escape at line 1 column 31"},
      {"{\"kind\":\"removed\",\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {"{\"kind\":\"removed\",\"x\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"kind":"removed","x":01})", "invalid number at line 1 column 24"},
      {R"({"kind":"removed","x":-})", "invalid number at line 1 column 24"},
      {R"({"kind":"removed","x":+1})", "expected value at line 1 column 23"},
      {R"({"kind":"removed","x":1.})", "invalid number at line 1 column 25"},
      {R"({"kind":"removed","x":1.e5})", "invalid number at line 1 column 25"},
      {R"({"kind":"removed","x":1e})", "invalid number at line 1 column 25"},
      {R"({"kind":"removed","x":1e+)", "EOF while parsing a value at line 1 column 25"},
      {R"({"kind":"removed","x":.5})", "expected value at line 1 column 23"},
      {R"({"kind":"removed","x":NaN})", "expected value at line 1 column 23"},
      {R"({"kind":"removed","x":1e400})", "number out of range at line 1 column 27"},
      {R"({"kind":"removed","x":-1e400})", "number out of range at line 1 column 28"},
      {R"({"kind":"removed","x":1e99999999999})", "number out of range at line 1 column 34"},
      {R"({"kind":"removed","x":'a'})", "expected value at line 1 column 23"},
      {R"({"kind":"removed","channel":1}/**/)", "trailing characters at line 1 column 31"},
      {R"({"kind":"removed","channel":1} x)", "trailing characters at line 1 column 32"},
      {"{\"kind\":\"removed\",\"channel\":1}\n\n {}", "trailing characters at line 3 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {R"({"kind":"removed","channel":1,"x":)" + nested_arrays(127) + "}",
       "recursion limit exceeded at line 1 column 161"},
      {R"({"x":)" + std::string(100000, '['), "recursion limit exceeded at line 1 column 132"},
      {R"(["removed",)" + std::string(100000, '['), "recursion limit exceeded at line 1 column 138"},
      {R"(["removed",)" + std::string(100000, '{'), "key must be a string at line 1 column 13"},
  };
  // The nesting cases count the outer container. After ["removed", which is 11 characters, the
  // 127th bracket is at column 138 and is refused, so 127 open containers pass and the 128th does
  // not. With 100000 braces after ["removed", the second brace stands where a key must be, so that
  // fault comes first, at column 13.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.display) << c.text;
}

// Faults of the outer shape and the kind, found while reading, also carry a position.
TEST(VoiceEvent, ShapeAndKindRefusalsCarryTheirPosition) {
  // Tail shared by the messages for a top-level value that is neither an object nor an array.
  const std::string any = "expected internally tagged enum VoiceEvent";
  // Scalars are reported at the column where they end, so " -12 " gives 4, on the 2. They are
  // described in their read form, so 1.5e3 appears as 1500.0. A missing kind is reported at the
  // closing bracket or brace, before trailing text is looked at. An unknown kind is reported at
  // its closing quote ({"kind":"abcd"} at 14), and matching is case-sensitive. A duplicate kind is
  // reported at the end of the second key, before its value is read.
  const std::vector<Refusal> cases = {
      {"5", "invalid type: integer `5`, " + any + " at line 1 column 1"},
      {" -12 ", "invalid type: integer `-12`, " + any + " at line 1 column 4"},
      {"1.5e3", "invalid type: floating point `1500.0`, " + any + " at line 1 column 5"},
      {"null", "invalid type: null, " + any + " at line 1 column 4"},
      {"false", "invalid type: boolean `false`, " + any + " at line 1 column 5"},
      {R"("a\"b")", "invalid type: string \"a\\\"b\", " + any + " at line 1 column 6"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"{ \"channel\": 1 }\n", "missing field `kind` at line 1 column 16"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {"[ ] x", "missing field `kind` at line 1 column 3"},
      {R"({"kind":"abcd"})", std::string("unknown variant `abcd`, expected one of ") + kAllKinds +
                                 " at line 1 column 14"},
      {"{\n  \"kind\": \"Removed\"}",
       std::string("unknown variant `Removed`, expected one of ") + kAllKinds +
           " at line 2 column 19"},
      {R"(["abcd",1])",
       std::string("unknown variant `abcd`, expected one of ") + kAllKinds + " at line 1 column 7"},
      // A kind is quoted as it is, NUL characters included.
      {R"({"kind":"\u0000"})", "unknown variant `\0`, expected one of "s +
                                   kAllKinds + " at line 1 column 16"},
      {R"({"kind":"removed\u0000"})",
       "unknown variant `removed\0`, expected one of "s + kAllKinds +
           " at line 1 column 23"},
      {R"({"kind":"removed","kind":"removed"})", "duplicate field `kind` at line 1 column 24"},
      {R"({"kind":"removed","channel":1,"kind":5})", "duplicate field `kind` at line 1 column 36"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":null,"channel":1})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"kind":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"kind": {"a":1}})", "invalid type: map, expected variant identifier at line 1 column 9"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
      {R"({"kind":-0.0})", "invalid type: floating point `-0.0`, expected variant identifier at line 1 column 12"},
  };
  // For a kind of the wrong type, the column falls where a scalar ends but on the opening bracket
  // or brace of a sequence or map, as {"kind":[1]} at column 8 shows.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.display) << c.text;
}

// Faults in the fields are found after the whole value was read and carry no position.
TEST(VoiceEvent, FieldRefusalsHaveNoPosition) {
  // In the array form, surplus fields give "invalid length N, expected M element(s) in sequence",
  // counting the fields after the kind, while too few give the struct-variant message. Integers
  // fit u64 or u32 only when non-negative and in range. -0, 1.0 and 1e2 count as floating point,
  // and one past the u64 maximum is read as a float. The smallest i64 is still an integer, while
  // one below it turns float. Base64 must be padded, use only its alphabet and have a valid
  // length.
  const std::vector<Refusal> cases = {
      {R"(["removed",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["moved",1,2,3,4])", "invalid length 4, expected 2 elements in sequence"},
      {R"(["moved",1])", "invalid length 1, expected struct variant VoiceEvent::Moved with 2 elements"},
      {R"(["create_group"])",
       "invalid length 0, expected struct variant VoiceEvent::CreateGroup with 1 element"},
      {R"(["ready",1,"h:1","",2])",
       "invalid length 4, expected struct variant VoiceEvent::Ready with 5 elements"},
      {R"(["moved","1"])", "invalid type: string \"1\", expected u64"},
      // Control characters, C1 included, are escaped in a string's description.
      {R"(["moved","\u0085"])", "invalid type: string \"\\u{85}\", expected u64"},
      {"[\"moved\",\"\\u0000\\u001f\x7f\xc2\x80\xc2\x9f\xc2\xa0\\\\\\\"\\n\"]",
       "invalid type: string \"\\0\\u{1f}\\u{7f}\\u{80}\\u{9f}\xc2\xa0\\\\\\\"\\n\", expected u64"},
      {R"({"kind":"moved","channel":1})", "missing field `to`"},
      {R"({"kind":"moved"})", "missing field `channel`"},
      {R"({"kind":"moved","channel":1,"channel":1,"to":2})", "duplicate field `channel`"},
      // The first failing member in text order wins over a missing field.
      {R"({"kind":"moved","to":"x"})", "invalid type: string \"x\", expected u64"},
      {R"({"kind":"moved","to":1,"to":"x","channel":1})", "duplicate field `to`"},
      {R"({"kind":"removed","channel":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"removed","channel":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"kind":"removed","channel":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"kind":"removed","channel":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"kind":"removed","channel":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"kind":"removed","channel":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"kind":"removed","channel":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"kind":"removed","channel":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected u64"},
      {R"({"kind":"removed","channel":null})", "invalid type: null, expected u64"},
      {R"({"kind":"removed","channel":[]})", "invalid type: sequence, expected u64"},
      {R"({"kind":"removed","channel":{}})", "invalid type: map, expected u64"},
      {R"({"kind":"ready","channel":1,"sfu":"h:1","ticket":"","participant":4294967296,"create_group":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"ready","channel":1,"sfu":"h:1","ticket":"","participant":-1,"create_group":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"ready","channel":1,"sfu":"h:1","ticket":"","participant":1,"create_group":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"ready","channel":1,"sfu":7,"ticket":"","participant":1,"create_group":true})",
       "invalid type: integer `7`, expected a string"},
      {R"({"kind":"ready","channel":1,"sfu":"","ticket":[],"participant":1,"create_group":true})",
       "invalid type: sequence, expected a string"},
      {R"({"kind":"welcome","channel":1,"welcome":"AA"})", "Invalid padding"},
      {R"({"kind":"welcome","channel":1,"welcome":"AA A"})", "Invalid symbol 32, offset 2."},
      {R"({"kind":"welcome","channel":1,"welcome":"A"})", "Invalid input length: 1"},
      {R"({"kind":"welcome","channel":1,"welcome":"AB=="})", "Invalid last symbol 66, offset 1."},
      {R"(["keyframe_request",1,0])", "invalid type: integer `0`, expected string or map"},
      {R"(["keyframe_request",1,["screen"]])", "invalid type: sequence, expected string or map"},
      {R"(["keyframe_request",1,{}])", "invalid value: map, expected map with a single key"},
      {R"(["keyframe_request",1,{"screen":null,"camera":null}])",
       "invalid value: map, expected map with a single key"},
      {R"(["keyframe_request",1,"Screen"])", "unknown variant `Screen`, expected `screen` or `camera`"},
      {R"(["keyframe_request",1,{"tv":5}])", "unknown variant `tv`, expected `screen` or `camera`"},
      {R"(["keyframe_request",1,"c\u0000d"])",
       "unknown variant `c\0d`, expected `screen` or `camera`"s},
      {R"(["keyframe_request",1,{"camera":5}])", "invalid type: integer `5`, expected unit"},
      {R"(["keyframe_request",1,{"camera":{"a":1}}])", "invalid type: map, expected unit"},
      {R"(["keyframe_request",1,{"camera":[]}])", "invalid type: sequence, expected unit"},
      // Field faults are found before the end of the text is looked at.
      {R"({"kind":"moved","channel":1} trailing)", "missing field `to`"},
  };
  // Keyframe sources are refused when they are another JSON type, an empty or two-key map, a name
  // in another case, or a map whose value is not unit.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.display) << c.text;
}

// The prefix read sets end to 13, just past the first event's closing bracket, and looks no
// further. check_end_of_text then meets the second event's bracket at column 15 and refuses it,
// while only whitespace and a newline after offset 13 pass.
TEST(VoiceEvent, PrefixReadStopsAfterTheEvent) {
  const std::string text = "[\"removed\",1] [\"moved\",1,2]";
  std::size_t end = 0;
  const auto event = deserialize_voice_event_prefix(text, end);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(end, 13u);
  const auto check = check_end_of_text(text, end);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().display(), "trailing characters at line 1 column 15");
  EXPECT_TRUE(check_end_of_text("[\"removed\",1] \n", 13).has_value());
}

}  // namespace
}  // namespace zandrel::engine
