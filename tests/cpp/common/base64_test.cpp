/*
 * Tests base64_decode and base64_encode in three ways. Canonical texts decode to known bytes and
 * re-encode to the same text. Malformed texts fail with the exact message for their fault. Random
 * data round-trips, and a single damaged symbol is refused at its offset.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zandrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64, DecodesCanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"Zg==", "f"},         {"Zm8=", "fo"},
      {"Zm9v", "foo"},    {"Zm9vYg==", "foob"},  {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
  };
  // Re-encoding the decoded bytes must give back the input, which holds only because every case
  // here is canonical.
  for (const auto& [text, plain] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().message();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain) << text;
    EXPECT_EQ(base64_encode(*decoded), text);
  }
}

TEST(Base64, RefusesWithTheFirstFault) {
  // Each expected message names one fault: a bad length, bad padding, a bad symbol with its byte
  // value and offset, or a last symbol whose unused bits are set.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AA", "Invalid padding"},
      {"AAA", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AA A", "Invalid symbol 32, offset 2."},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"AAAAAAA\n", "Invalid symbol 10, offset 7."},
      {"AB-_", "Invalid symbol 45, offset 2."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"AAAA====", "Invalid symbol 61, offset 4."},
      {"AAA==", "Invalid symbol 61, offset 3."},
      // Unused bits of the last symbol must be zero.
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

TEST(Base64, RandomRoundTripAndSingleByteDamage) {
  // The fixed seed makes the 2000 rounds repeatable; lengths run from 0 to 79 bytes.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes data(rng() % 80);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64_encode(data);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(*decoded, data);
    if (text.empty()) continue;
    // A symbol replaced by a byte outside the alphabet is refused and named.
    std::string damaged = text;
    // Damage lands only before any padding. When no '=' is present, find returns npos and min
    // yields the full length.
    const std::size_t symbols = std::min(damaged.size(), damaged.find('='));
    const std::size_t at = rng() % symbols;
    // '.' is outside the alphabet, so the decoder must report exactly this offset and byte.
    damaged[at] = '.';
    const auto refused = base64_decode(damaged);
    ASSERT_FALSE(refused.has_value()) << damaged;
    EXPECT_EQ(refused.error(), Base64Error::invalid_byte(at, '.')) << damaged;
  }
}

}  // namespace
}  // namespace zandrel
