#include "mls/secret_tree.h"

#include <gtest/gtest.h>

#include "mls/hex_util.h"

namespace mls {
namespace {

using test::hex;

SecretTree make_tree(std::uint32_t n_leaves = 4) { return SecretTree(SecretBytes(Bytes(32, 1)), n_leaves); }

std::string key_hex(const Result<RatchetKey>& k) { return k ? hex(k->key.span()) : "error"; }

// Sender and receiver trees of the same epoch agree, whichever leaf is opened first.
TEST(SecretTree, SenderAndReceiverAgree) {
  SecretTree sender = make_tree(), receiver = make_tree();
  auto sent0 = sender.next_key(2, RatchetType::application);
  auto sent1 = sender.next_key(2, RatchetType::application);
  ASSERT_TRUE(sent0 && sent1);
  EXPECT_EQ(sent1->generation, 1u);
  ASSERT_TRUE(receiver.key_for(3, RatchetType::application, 0));  // sibling first
  EXPECT_EQ(key_hex(receiver.key_for(2, RatchetType::application, 1)), hex(sent1->key.span()));
  EXPECT_EQ(key_hex(receiver.key_for(2, RatchetType::application, 0)), hex(sent0->key.span()));
  // Handshake and application ratchets of a leaf are independent.
  auto hs = receiver.key_for(2, RatchetType::handshake, 0);
  ASSERT_TRUE(hs);
  EXPECT_NE(hex(hs->key.span()), hex(sent0->key.span()));
  EXPECT_FALSE(receiver.key_for(4, RatchetType::application, 0));  // outside the tree
}

// Out-of-order tolerance 5, forward distance 1000, every key usable once.
TEST(SecretTree, ReceiveWindow) {
  struct Step {
    std::uint32_t generation;
    bool opens;
  };
  const Step steps[] = {
      {10, true},    // jump ahead
      {10, false},   // replay: key deleted
      {5, true},     // 5 generations late: still in the window
      {4, false},    // 6 late: too old
      {9, true},     //
      {9, false},    // used
      {1011, true},  // exactly 1000 beyond the next expected (11)
      {1006, true},  // late keys survive the jump when inside the window
      {1005, false},
      {2013, false},  // 1001 beyond
      {2012, true},
  };
  SecretTree tree = make_tree();
  for (const auto& s : steps) {
    EXPECT_EQ(tree.key_for(1, RatchetType::application, s.generation).has_value(), s.opens)
        << "generation " << s.generation;
  }
}

// A key looked up for a message that then fails to open leaves the ratchet untouched.
TEST(SecretTree, UncommittedLookupChangesNothing) {
  SecretTree tree = make_tree(), reference = make_tree();
  auto looked = tree.received_key(0, RatchetType::handshake, 500);
  ASSERT_TRUE(looked);
  // Dropped: generation 0 still opens and 500 still opens later, with the same key.
  EXPECT_EQ(key_hex(tree.key_for(0, RatchetType::handshake, 0)),
            key_hex(reference.key_for(0, RatchetType::handshake, 0)));
  EXPECT_EQ(key_hex(tree.key_for(0, RatchetType::handshake, 500)), hex(looked->key.key.span()));
}

TEST(SecretTree, SenderDataSampleIsAtMostHashLength) {
  const Bytes secret(32, 9);
  Bytes long_ct(100, 3), prefix(32, 3), short_ct(10, 3);
  EXPECT_EQ(make_sender_data_key(secret, long_ct).key, make_sender_data_key(secret, prefix).key);
  EXPECT_FALSE(make_sender_data_key(secret, short_ct).key ==
               make_sender_data_key(secret, prefix).key);
}

}  // namespace
}  // namespace mls
