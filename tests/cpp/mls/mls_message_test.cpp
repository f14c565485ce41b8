/*
 * Tests decode_mls_message on hand-built messages, on prefixes of real messages and on random
 * mutations. A table of faulty inputs fixes the exact error reported for each, and every one is of
 * kind Decoding. Real messages from the vector file must decode whole but fail on every proper
 * prefix. Randomly edited copies must either fail or decode to a value that re-encodes to exactly
 * the edited bytes.
 */
#include "mls/mls_message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <string>

namespace mls {
namespace {

Bytes private_message_bytes() {
  MLSMessage m;
  // The message has a 3-byte group id, epoch 7, the commit type, empty authenticated data, 8 bytes
  // of sender data and 40 bytes of ciphertext.
  m.body = PrivateMessage{Bytes{1, 2, 3}, 7, ContentType::commit, {}, Bytes(8, 0xee), Bytes(40, 0xcc)};
  return *encode(m);
}

// Only the inner version varies between calls. The keys and signatures are filler, and version 1
// still decodes below, so decoding does not check the signatures.
Bytes key_package_message(std::uint16_t inner_version) {
  KeyPackage kp;
  kp.version = inner_version;
  kp.init_key = Bytes(32, 1);
  kp.leaf_node.encryption_key = Bytes(32, 2);
  kp.leaf_node.signature_key = Bytes(32, 3);
  kp.leaf_node.credential = Credential::basic(Bytes{'4', '2'});
  kp.leaf_node.capabilities.versions = {1};
  kp.leaf_node.lifetime = {10, 20};
  kp.leaf_node.signature = Bytes(64, 4);
  kp.signature = Bytes(64, 5);
  MLSMessage m;
  m.body = kp;
  return *encode(m);
}

TEST(DecodeMlsMessage, FaultsAreReportedInOrder) {
  const Bytes valid = private_message_bytes();
  Bytes trailing = valid;
  trailing.push_back(0);
  Bytes bad_version = valid;
  // Byte 1 is the low byte of the two-byte protocol version.
  bad_version[1] = 2;
  // Dropping the last byte adds a truncated body to the bad version; the expected EndOfStream
  // shows the body is read before the version fault is reported.
  Bytes bad_version_and_body(bad_version.begin(), bad_version.end() - 1);
  Bytes bad_content_type = valid;
  // Offset 16 is 4 header bytes plus 4 for the group id (one length byte and three data bytes)
  // plus 8 for the epoch.
  bad_content_type[4 + 4 + 8] = 9;  // after header, group id vector and epoch

  const struct {
    const char* name;
    Bytes input;
    std::string error;
  } cases[] = {
      {"three bytes", {0, 1, 0}, "EndOfStream"},
      {"unknown wire format", {0, 1, 0, 6}, "UnknownValue(6)"},
      {"wire format zero", {0, 1, 0, 0}, "UnknownValue(0)"},
      {"truncated body", Bytes(valid.begin(), valid.end() - 1), "EndOfStream"},
      {"trailing byte", trailing, "TrailingData"},
      {"version 2", bad_version, "DecodingError(\"MlsMessage protocol version is not 1.0\")"},
      {"bad version and bad body", bad_version_and_body, "EndOfStream"},
      {"unknown content type", bad_content_type, "UnknownValue(9)"},
      {"key package version differs", key_package_message(2),
       "DecodingError(\"KeyPackage protocol version does not match MlsMessage version.\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_mls_message(c.input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    // Every fault, including a bad version, must be reported as a decoding error.
    EXPECT_EQ(result.error().kind(), ErrorKind::Decoding);
  }

  auto ok = decode_mls_message(valid);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->wire_format(), WireFormat::mls_private_message);
  EXPECT_EQ(std::get<PrivateMessage>(ok->body).epoch, 7u);
  EXPECT_TRUE(decode_mls_message(key_package_message(1)).has_value());
}

std::vector<Bytes> vector_messages() {
  std::ifstream in(std::string(ZANDREL_VECTORS_DIR) + "/mls/messages.json");
  auto cases = nlohmann::json::parse(in);
  std::vector<Bytes> out;
  // Every 25th vector case is used, and six encoded messages are taken from each one.
  for (std::size_t i = 0; i < cases.size(); i += 25) {
    for (const char* field : {"mls_welcome", "mls_group_info", "mls_key_package",
                              "public_message_commit", "public_message_proposal",
                              "private_message"}) {
      const auto hex = cases[i].at(field).get<std::string>();
      Bytes b(hex.size() / 2);
      for (std::size_t j = 0; j < b.size(); ++j) {
        b[j] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * j, 2), nullptr, 16));
      }
      out.push_back(std::move(b));
    }
  }
  return out;
}

TEST(DecodeMlsMessage, EveryProperPrefixOfARealMessageFails) {
  for (const auto& message : vector_messages()) {
    ASSERT_TRUE(decode_mls_message(message).has_value());
    for (std::size_t n = 0; n < message.size(); ++n) {
      // The heap copy holds exactly n bytes, so any read past the prefix leaves the allocation
      // where ASan can see it.
      auto prefix = std::make_unique<Bytes>(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_FALSE(decode_mls_message(*prefix).has_value()) << n;
    }
  }
}

// Mutated real messages either fail cleanly or decode to a value that re-encodes to exactly
// the input (every accepted encoding is the canonical one). Under ASan this also shows that
// no mutation makes the decoder read outside its input.
TEST(DecodeMlsMessage, RandomMutationsFailCleanlyOrRoundTrip) {
  // The fixed seed makes the mutation sequence the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240521);
  const auto seeds = vector_messages();
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes m = seeds[rng() % seeds.size()];
    // Each round makes one to four edits: flip a bit, overwrite a byte, truncate at a position, or
    // insert a byte.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A truncation to position 0 empties the message, and the loop stops because no position is
    // left to pick.
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const std::size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: m[at] = static_cast<std::uint8_t>(rng()); break;
        case 2: m.resize(at); break;
        case 3: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      }
    }
    // A heap copy of exactly the input's size, so that any overread is caught.
    auto input = std::make_unique<Bytes>(m);
    auto decoded = decode_mls_message(*input);
    if (!decoded) continue;
    ++accepted;
    auto again = encode(*decoded);
    ASSERT_TRUE(again.has_value());
    // Equality with the mutated bytes, not just successful re-encoding, is what rules out any
    // non-canonical encoding being accepted.
    ASSERT_EQ(*again, m);
  }
  // Single bit flips inside opaque bytes keep messages valid, so some must be accepted.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace mls
