/*
 * Checks speaker_user_id against a table of identities. It accepts plain decimal digits, with one
 * optional leading plus sign and any leading zeros, up to the largest 64-bit value. It rejects
 * minus signs, doubled signs, whitespace, embedded NULs, overflow and non-ASCII digits.
 */
#include "engine/audio_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::engine {
namespace {

TEST(SpeakerUserId, ReadsOnlyPlainUnsignedDecimalNumbers) {
  struct Case {
    std::string identity;
    std::optional<std::uint64_t> user;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"042", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"4x", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {" 42", std::nullopt},
      {"42\n", std::nullopt},
      {std::string("4\0", 2), std::nullopt},
      {"\xef\xbc\x94\xef\xbc\x92", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    // The bytes come from the whole std::string, so the two-byte case keeps its NUL for the parser
    // instead of ending at it.
    const std::vector<std::uint8_t> bytes(c.identity.begin(), c.identity.end());
    EXPECT_EQ(speaker_user_id(bytes), c.user);
  }
}

}  // namespace
}  // namespace zandrel::engine
