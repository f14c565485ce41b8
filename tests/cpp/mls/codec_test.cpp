/*
 * Checks the MLS wire codec. Reader and Writer record their first error and keep going, and
 * finish() reports it. Lengths use a minimal 1, 2 or 4-byte prefix chosen by the top two bits.
 * Nested vectors get child readers whose failure fails the parent.
 */
#include "mls/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace mls {
namespace {

// Turns pairs of hex digits into bytes; an odd final digit is dropped.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct VarintCase {
  const char* name;
  const char* input;
  const char* error;  // empty: decodes to `value`
  std::uint32_t value;
};

TEST(Codec, VarintDecodingTable) {
  // The top two bits of the first byte give the length: 00 is one byte, 01 two, 10 four, and 11 is
  // refused. "4040" drops the 01 prefix and reads 0x0040 = 64. "403f" would be 63, which fits one
  // byte, so it is refused.
  const VarintCase cases[] = {
      {"one byte max", "3f", "", 63},
      {"two byte min", "4040", "", 64},
      {"four byte max", "bfffffff", "", kMaxVectorLength},
      {"empty", "", "EndOfStream", 0},
      {"two byte truncated", "40", "EndOfStream", 0},
      {"four byte truncated", "800040", "EndOfStream", 0},
      {"two byte non-minimal", "403f", "InvalidVectorLength", 0},
      {"four byte non-minimal", "80003fff", "InvalidVectorLength", 0},
      {"eight byte prefix", "c000000000000040", "InvalidVectorLength", 0},
      {"trailing byte", "0500", "TrailingData", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = hex(c.input);
    Reader r(input);
    auto v = r.varint();
    // varint() does not report errors; finish() reports the first one, or any unread bytes.
    auto done = r.finish();
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(done.has_value()) << done.error().display();
      EXPECT_EQ(v, c.value);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().display(), c.error);
      EXPECT_EQ(done.error().kind(), ErrorKind::Decoding);
    }
  }
}

TEST(Codec, VarintEncodingIsMinimal) {
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "00"}, {63, "3f"}, {64, "4040"}, {16383, "7fff"}, {16384, "80004000"},
      {kMaxVectorLength, "bfffffff"}};
  for (const auto& [value, expected] : cases) {
    Writer w;
    w.varint(value);
    EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().end()), hex(expected)) << value;
  }
  Writer w;
  w.varint(kMaxVectorLength + 1);
  auto out = w.finish();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "The message (or one of its parts) is too large to be encoded.");
}

TEST(Codec, NestedVectorPrefixesWidenAroundTheirBodies) {
  // Body lengths either side of each prefix size boundary, nested one level.
  for (std::size_t n : {0u, 63u, 64u, 16383u, 16384u}) {
    Writer w;
    w.u8(0xaa);
    w.vector([&] {
      w.opaque(Bytes(n, 0x5c));
      w.u16(0x1234);
    });
    w.u8(0xbb);
    auto bytes = w.finish();
    ASSERT_TRUE(bytes.has_value());

    Reader r(*bytes);
    EXPECT_EQ(r.u8(), 0xaa);
    // vector() gives a child reader over the body and moves the parent past it.
    Reader body = r.vector();
    auto inner = body.opaque_view();
    EXPECT_EQ(inner.size(), n);
    EXPECT_TRUE(inner.empty() || (inner.front() == 0x5c && inner.back() == 0x5c));
    EXPECT_EQ(body.u16(), 0x1234);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(r.u8(), 0xbb);
    EXPECT_TRUE(r.finish().has_value()) << n;
  }
}

TEST(Codec, ChildFailureFailsTheParentAndSticks) {
  // The vector claims 3 bytes and holds them, but its item needs 4.
  Bytes input = hex("03010203ff");
  Reader r(input);
  Reader body = r.vector();
  // The u32 needs 4 bytes but the body holds 3, and the failure passes up to r.
  body.u32();
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.error().display(), "EndOfStream");
  // Later reads fail too, even though bytes remain.
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.finish().error().display(), "EndOfStream");
}

TEST(Codec, VectorLongerThanInputIsEndOfStream) {
  const Bytes input = hex("0501020304");
  Reader r(input);
  // 05 claims five bytes but only four follow, so the view is empty.
  auto v = r.opaque_view();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(r.finish().error().display(), "EndOfStream");
}

TEST(Codec, OptionalsAndBooleansAcceptOnlyZeroOrOne) {
  // 01 marks a present value, followed by the vector 02 01ff. 00 means absent, and any other byte
  // is a DecodingError.
  auto ok = decode<std::optional<Bytes>>(hex("010201ff"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, hex("01ff"));
  auto none = decode<std::optional<Bytes>>(hex("00"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad = decode<std::optional<Bytes>>(hex("02"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("DecodingError(\"")) << bad.error().display();

  const Bytes two = hex("02");
  Reader r(two);
  r.boolean();
  EXPECT_TRUE(r.failed());
}

TEST(Codec, VectorOfVectorsRoundTrips) {
  std::vector<Bytes> items = {{}, hex("01"), Bytes(100, 7)};
  auto bytes = encode(items);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode<std::vector<Bytes>>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, items);
  // Cutting the last byte leaves an item that runs past its vector.
  bytes->pop_back();
  EXPECT_EQ(decode<std::vector<Bytes>>(*bytes).error().display(), "EndOfStream");
}

TEST(Codec, ErrorTexts) {
  EXPECT_EQ(unknown_value(0).display(), "UnknownValue(0)");
  EXPECT_EQ(decoding_error("MlsMessage protocol version is not 1.0").display(),
            "DecodingError(\"MlsMessage protocol version is not 1.0\")");
}

}  // namespace
}  // namespace mls
