// The SFrame building blocks against the published interop vectors, plus the header
// inputs and replay-window boundaries the vectors do not reach.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2ee/replay_window.h"
#include "e2ee/sframe_cipher.h"
#include "e2ee/sframe_header.h"

namespace zandrel::e2ee {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the SFrame pieces against an interop vector file and against hand-built cases: header
// encoding, parsing and length, key and salt derivation per key id, nonce and AEAD sealing and
// opening, and the replay window. Vectors are read as JSON from under the build-supplied
// ZANDREL_VECTORS_DIR and turned into bytes by from_hex. Each test loads the file itself, so no
// state is shared between tests.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Reads two hex digits at a time. A lone final digit is dropped, and a non-hex pair makes
  // std::stoul throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

nlohmann::json load_vectors() {
  // If the file is missing, the EXPECT reports the directory, and parsing the empty stream then
  // throws, which fails the test.
  std::ifstream in(std::string(ZANDREL_VECTORS_DIR) + "/sframe/rfc9605-test-vectors.json");
  EXPECT_TRUE(in.good()) << "vector file missing under " << ZANDREL_VECTORS_DIR;
  return nlohmann::json::parse(in);
}

TEST(SframeVectors, EveryHeaderEncodesAndParses) {
  const auto vectors = load_vectors();
  // Pinning the count makes a truncated or different vector file fail here instead of passing with
  // fewer cases.
  ASSERT_EQ(vectors["header"].size(), 289u);
  for (const auto& v : vectors["header"]) {
    const auto kid = v["kid"].get<std::uint64_t>();
    const auto ctr = v["ctr"].get<std::uint64_t>();
    const Bytes expected = from_hex(v["encoded"].get<std::string>());

    std::uint8_t buf[SFRAME_MAX_HEADER];
    // The predicted length is checked before writing, so that the two functions are held to agree
    // byte for byte.
    ASSERT_EQ(sframe_header_length(kid, ctr), expected.size()) << kid << "/" << ctr;
    const std::size_t n = write_sframe_header(kid, ctr, buf);
    EXPECT_EQ(Bytes(buf, buf + n), expected) << kid << "/" << ctr;

    // Parsed from the header followed by payload bytes, which it must leave alone.
    Bytes framed = expected;
    // Two trailing bytes stand for payload, and length must still count the header alone.
    framed.insert(framed.end(), {0xAA, 0xBB});
    const auto parsed = parse_sframe_header(framed);
    ASSERT_TRUE(parsed) << v["encoded"];
    EXPECT_EQ(parsed->key_id, kid);
    EXPECT_EQ(parsed->counter, ctr);
    EXPECT_EQ(parsed->length, expected.size());

    // Every proper prefix of a header is refused with the length it had.
    for (std::size_t len = 0; len < expected.size(); ++len) {
      // Cutting at every length from 0 upward catches a read past the end in any field.
      const auto cut = parse_sframe_header(std::span(expected).first(len));
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), SframeError::short_buffer(len));
    }
  }
}

TEST(SframeVectors, Suite0004KeyNonceAndCiphertext) {
  const auto vectors = load_vectors();
  ASSERT_EQ(vectors["sframe"].size(), 1u);
  const auto& v = vectors["sframe"][0];
  // The file must hold exactly one vector, and it must be for the suite this code implements.
  ASSERT_EQ(v["cipher_suite"].get<int>(), SFRAME_CIPHER_SUITE);
  const auto kid = v["kid"].get<std::uint64_t>();
  const auto ctr = v["ctr"].get<std::uint64_t>();
  const Bytes base_key = from_hex(v["base_key"]);
  const Bytes metadata = from_hex(v["metadata"]);
  const Bytes pt = from_hex(v["pt"]);
  const Bytes ct = from_hex(v["ct"]);

  // Key and salt come from the base key and key id. The nonce then combines that salt with the
  // counter.
  const auto material = derive_sframe_key(base_key, kid);
  ASSERT_TRUE(material);
  EXPECT_EQ(to_bytes(material->key.span()), from_hex(v["sframe_key"]));
  EXPECT_EQ(to_bytes(material->salt.span()), from_hex(v["sframe_salt"]));
  const SframeNonce nonce = sframe_nonce(material->salt.span(), ctr);
  EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), from_hex(v["nonce"]));

  // The vector's associated data is header then metadata.
  std::uint8_t header[SFRAME_MAX_HEADER];
  // The header is both the start of the output and the first part of the associated data, with the
  // metadata after it.
  const std::size_t hlen = write_sframe_header(kid, ctr, header);
  const std::span<const std::uint8_t> header_span(header, hlen);
  Bytes aad = to_bytes(header_span);
  aad.insert(aad.end(), metadata.begin(), metadata.end());
  EXPECT_EQ(aad, from_hex(v["aad"]));

  auto sealer = SframeAead::create(material->key.span(), SframeAead::Direction::Seal);
  ASSERT_TRUE(sealer);
  // The output is the header, then ciphertext as long as pt, then the tag, and it must match the
  // vector's ct as a whole.
  Bytes out(hlen + pt.size() + SFRAME_TAG_LENGTH);
  std::copy(header, header + hlen, out.begin());
  ASSERT_TRUE(sealer->seal(nonce, header_span, metadata, pt, out.data() + hlen));
  EXPECT_EQ(out, ct);

  auto opener = SframeAead::create(material->key.span(), SframeAead::Direction::Open);
  ASSERT_TRUE(opener);
  // Parsing ct recovers the header length, which splits the associated data from the ciphertext
  // and tag.
  const auto parsed = parse_sframe_header(ct);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, kid);
  EXPECT_EQ(parsed->counter, ctr);
  Bytes plain(pt.size());
  ASSERT_TRUE(opener->open(nonce, std::span(ct).first(parsed->length), metadata,
                           std::span(ct).subspan(parsed->length), plain.data()));
  EXPECT_EQ(plain, pt);

  // The reused contexts give the same answer a second time, and a flipped bit anywhere
  // (associated data, ciphertext, tag) is refused.
  ASSERT_TRUE(opener->open(nonce, header_span, metadata, std::span(ct).subspan(hlen), plain.data()));
  EXPECT_EQ(plain, pt);
  Bytes bad_meta = metadata;
  bad_meta[0] ^= 1;
  EXPECT_EQ(opener->open(nonce, header_span, bad_meta, std::span(ct).subspan(hlen), plain.data()).error(),
            SframeError::authentication());
  // Steps of 7 from the end of the header reach bytes across both the ciphertext and the tag.
  // Flipping the top bit of any of them must fail authentication.
  for (std::size_t i = hlen; i < ct.size(); i += 7) {
    Bytes bad = ct;
    bad[i] ^= 0x80;
    EXPECT_FALSE(opener->open(nonce, header_span, metadata, std::span(bad).subspan(hlen), plain.data()))
        << "byte " << i;
  }
  // A ciphertext cut to 15 bytes is refused as well.
  EXPECT_FALSE(opener->open(nonce, header_span, metadata, std::span(ct).subspan(hlen, 15), plain.data()));
}

TEST(SframeHeader, MinimalEncodingAndNonMinimalInput) {
  struct Case {
    std::uint64_t kid, ctr;
    Bytes encoded;
  };
  // The first byte holds a 4-bit half for each value. A value under 8 sits there directly, so 7/7
  // gives 0x77. Otherwise the half's top bit is set, and its low 3 bits give the value's byte
  // count minus one, with the kid bytes first. 0xA9 thus means a 3-byte kid 0x0212C3 and a 2-byte
  // counter 0x0100.
  const Case cases[] = {
      {0, 0, {0x00}},
      {0x25, 0, {0x80, 0x25}},
      {0x25, 8, {0x88, 0x25, 0x08}},
      {0x10, 0, {0x80, 0x10}},
      {7, 7, {0x77}},
      {0x20000 | (300 << 4) | 3, 0x100, {0xA9, 0x02, 0x12, 0xC3, 0x01, 0x00}},
      {UINT64_MAX, UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    std::uint8_t buf[SFRAME_MAX_HEADER];
    const std::size_t n = write_sframe_header(c.kid, c.ctr, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.encoded) << c.kid << "/" << c.ctr;
  }
  // A sender may spend more bytes than needed; the values still read back.
  const Bytes padded = {0x98, 0x00, 0x25, 0x00};
  // 0x98 announces a 2-byte kid and a 1-byte counter, so 0x00 0x25 reads as 0x25 and the header
  // takes 4 bytes where 2 would do.
  const auto parsed = parse_sframe_header(padded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, 0x25u);
  EXPECT_EQ(parsed->counter, 0u);
  EXPECT_EQ(parsed->length, 4u);
}

TEST(SframeKey, DistinctPerKeyIdAndStable) {
  const Bytes base(16, 0x42);
  const auto a = derive_sframe_key(base, 0x25);
  const auto b = derive_sframe_key(base, 0x25);
  const auto c = derive_sframe_key(base, 0x35);
  ASSERT_TRUE(a && b && c);
  // Derivation is deterministic for one base key and key id, and a different key id changes both
  // the key and the salt.
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->salt, b->salt);
  EXPECT_FALSE(a->key == c->key);
  EXPECT_FALSE(a->salt == c->salt);
}

TEST(ReplayWindow, AcceptsAndRefusesAtTheBoundaries) {
  using Kind = SframeError::ReplayKind;
  // The window covers the 100 counters up to the highest one seen, here 500, which counts as
  // already marked.
  ReplayWindow w(100, 500);
  EXPECT_EQ(w.check(500), Kind::Duplicate);
  EXPECT_EQ(w.check(401), std::nullopt);  // 99 behind, never seen
  EXPECT_EQ(w.check(400), Kind::TooOld);  // 100 behind
  EXPECT_EQ(w.check(0), Kind::TooOld);
  EXPECT_EQ(w.check(501), std::nullopt);
  w.mark(401);
  EXPECT_EQ(w.check(401), Kind::Duplicate);

  // Sliding forward forgets what leaves the window and keeps what stays.
  w.mark(510);
  EXPECT_EQ(w.highest(), 510u);
  EXPECT_EQ(w.check(500), Kind::Duplicate);
  // After the slide to 510, counter 401 is 109 behind and out, while 411 is 99 behind and was
  // never marked.
  EXPECT_EQ(w.check(401), Kind::TooOld);
  EXPECT_EQ(w.check(411), std::nullopt);
  w.mark(575);  // a slide of more than 64
  // 500 is 75 behind 575, and its mark survived the slide.
  EXPECT_EQ(w.check(500), Kind::Duplicate);
  EXPECT_EQ(w.check(510), Kind::Duplicate);
  EXPECT_EQ(w.check(509), std::nullopt);
  w.mark(1000);  // a slide past the whole window
  // After the jump to 1000 every earlier mark is out of range, so 999 and 901 read as unseen.
  EXPECT_EQ(w.check(999), std::nullopt);
  EXPECT_EQ(w.check(901), std::nullopt);
  EXPECT_EQ(w.check(1000), Kind::Duplicate);

  // Near zero every lower counter is still inside the window.
  ReplayWindow low(100, 50);
  // Counter 0 is only 50 behind, which is inside the window.
  EXPECT_EQ(low.check(0), std::nullopt);
  EXPECT_EQ(low.check(50), Kind::Duplicate);

  // The top of the counter space.
  ReplayWindow top(100, UINT64_MAX);
  EXPECT_EQ(top.check(UINT64_MAX), Kind::Duplicate);
  // At the top of the range, 99 behind is accepted and 100 behind is too old, the same as anywhere
  // else.
  EXPECT_EQ(top.check(UINT64_MAX - 99), std::nullopt);
  EXPECT_EQ(top.check(UINT64_MAX - 100), Kind::TooOld);
}

}  // namespace
}  // namespace zandrel::e2ee
