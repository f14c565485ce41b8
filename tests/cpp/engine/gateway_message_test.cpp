/*
 * Checks that gateway_message_to_json writes the exact JSON text for each kind of GatewayMessage,
 * one Case per row, so key order, spacing and number format are all fixed. Byte fields are written
 * as padded base64 strings. The optional welcome of a commit adds a nested object only when it is
 * present.
 */
#include "engine/gateway_message.h"

#include <gtest/gtest.h>

namespace zandrel::engine {
namespace {

struct Case {
  const char* name;
  GatewayMessage message;
  const char* json;
};

TEST(GatewayMessage, WritesEachMessageByteExact) {
  // The largest u64 id must appear as its full decimal digits. The two-byte commit uses the '+'
  // and '/' characters of the alphabet, and the short byte fields check one and two padding
  // characters.
  const Case cases[] = {
      {"join", GatewayMessage::JoinVoice{0, true, false},
       R"({"op":"join_voice","d":{"channel":0,"self_muted":true,"self_deafened":false}})"},
      {"leave", GatewayMessage::LeaveVoice{}, R"({"op":"leave_voice"})"},
      {"update", GatewayMessage::UpdateVoiceState{false, true, true, false},
       R"({"op":"update_voice_state","d":{"self_muted":false,"self_deafened":true,"self_stream":true,"self_video":false}})"},
      {"watch max id", GatewayMessage::WatchVideo{18446744073709551615ull, media::VideoSource::Camera, true},
       R"({"op":"watch_video","d":{"user":18446744073709551615,"source":"camera","watching":true}})"},
      {"key package empty", GatewayMessage::VoiceKeyPackage{5, {}},
       R"({"op":"voice_key_package","d":{"channel":5,"key_package":""}})"},
      {"key package one byte", GatewayMessage::VoiceKeyPackage{5, {0xff}},
       R"({"op":"voice_key_package","d":{"channel":5,"key_package":"/w=="}})"},
      {"commit two bytes", GatewayMessage::VoiceCommit{9, {0xfb, 0xff}, std::nullopt},
       R"({"op":"voice_commit","d":{"channel":9,"commit":"+/8="}})"},
      {"commit with welcome", GatewayMessage::VoiceCommit{9, {1, 2, 3}, CommitWelcome{42, {'a', 'b', 'c', 'd'}}},
       R"({"op":"voice_commit","d":{"channel":9,"commit":"AQID","welcome":{"user":42,"welcome":"YWJjZA=="}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_message_to_json(c.message), c.json) << c.name;
  }
}

TEST(GatewayMessage, LeaveVoiceIsTwentyCharacters) {
  // The braces, "op", the colon and "leave_voice" add up to exactly 20 characters.
  EXPECT_EQ(gateway_message_to_json(GatewayMessage::LeaveVoice{}).size(), 20u);
}

}  // namespace
}  // namespace zandrel::engine
