// The session's frame-key slots over a real group, and the guards and message checks of
// the group operations.

#include <gtest/gtest.h>

#include "e2ee/commit_processing.h"
#include "e2ee/e2ee_printers.h"
#include "e2ee/frame_decryption.h"
#include "e2ee/frame_encryption.h"
#include "e2ee/member_addition.h"
#include "e2ee/member_removal.h"
#include "e2ee/mls_group.h"
#include "e2ee/mls_message_codec.h"
#include "e2ee/mls_session.h"
#include "e2ee/voice_group.h"
#include "e2ee/welcome_join.h"
#include "mls/clock.h"
#include "mls/codec.h"

namespace zandrel::e2ee {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the MLS session layer over real groups. founded() creates a one-member voice group, and
// added() has a founder commit an Add that the new member joins from the Welcome, so every test
// starts from key slots filled by the code under test. The tests check that the current and
// previous frame-key slots follow the group epoch, and that a non-member is refused before its
// input is read. They also check that refused commits, stray proposals, malformed messages and
// wrong Welcomes leave the group and both slots as they were. The last test covers voice group ids
// and how creation uses a pending identity.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// With no pending identity, create_voice_group makes a fresh identity for user. The default
// channel 9 gives the group id voice_group_id(9), which a test below reuses for an outside group.
MlsSession founded(std::uint64_t user, std::uint64_t channel = 9) {
  std::optional<MlsIdentity> pending;
  std::optional<MlsSession> mls;
  const auto created = create_voice_group(pending, mls, user, channel);
  EXPECT_TRUE(created) << created.error().display();
  return std::move(*mls);
}

// The founder adds `user`, who joins from the Welcome.
MlsSession added(MlsSession& founder, std::uint64_t user) {
  std::optional<MlsIdentity> pending = std::move(*new_member_identity(decimal_user_id(user)));
  auto kp = build_key_package(*pending);
  EXPECT_TRUE(kp);
  // Only the founder takes this commit and moves one epoch on. Any other member of founder's group
  // must be given commit->commit through process_commit, as the three-member tests below do, or it
  // stays an epoch behind.
  auto commit = add_member_and_commit(founder, *kp);
  EXPECT_TRUE(commit) << commit.error().display();
  std::optional<MlsSession> mls;
  // join_from_welcome consumes pending and fills mls with the joiner's session at the founder's
  // new epoch.
  const auto joined = join_from_welcome(pending, mls, commit->welcome);
  EXPECT_TRUE(joined) << joined.error().display();
  return std::move(*mls);
}

TEST(MlsSession, FounderAndJoinerShareTheEpochKeys) {
  MlsSession a = founded(40);
  ASSERT_TRUE(a.current_keys);
  {
    const FrameKeys& k = *a.current_keys;
    // The member map pairs each leaf index with that member's identity bytes, here user 40 written
    // as decimal text.
    EXPECT_EQ(k.members, (MemberMap{{0, text("40")}}));
    EXPECT_EQ(k.own_index, 0u);
    EXPECT_EQ(k.epoch, 0u);
    // A fresh slot has replay window 100, a 16-byte base key and no per-sender, per-receiver or
    // replay state yet.
    EXPECT_EQ(k.replay_window, 100u);
    EXPECT_EQ(k.base_key.size(), 16u);
    EXPECT_TRUE(k.senders.empty() && k.receivers.empty() && k.replay.empty());
    EXPECT_FALSE(a.previous_keys);
    // Building again for the same epoch gives the same key.
    EXPECT_EQ(build_frame_keys(a)->base_key, k.base_key);
  }

  MlsSession b = added(a, 41);
  // The Add moved the founder to epoch 1 and kept the epoch-0 keys in previous_keys. The joiner
  // never held epoch 0, so its previous slot stays empty.
  EXPECT_EQ(a.current_keys->epoch, 1u);
  EXPECT_EQ(a.previous_keys->epoch, 0u);
  EXPECT_EQ(b.current_keys->epoch, 1u);
  EXPECT_FALSE(b.previous_keys);
  EXPECT_EQ(b.current_keys->own_index, 1u);
  // Both sides derive the same base key for the shared epoch, and the joiner sits at leaf 1.
  EXPECT_EQ(b.current_keys->base_key, a.current_keys->base_key);
  EXPECT_EQ(b.current_keys->members, (MemberMap{{0, text("40")}, {1, text("41")}}));
  EXPECT_EQ(b.current_keys->members, a.current_keys->members);
}

TEST(MlsSession, RotationFailureKeepsBothSlots) {
  // A session of keys alone has no group to build from.
  MlsSession s;
  // assemble_frame_keys takes base key, member map, epoch and own leaf. The two slots here are
  // epochs 3 and 2, with no group behind them.
  s.current_keys = std::move(*assemble_frame_keys(SecretBytes(16), {{0, text("1")}}, 3, 0));
  s.previous_keys = std::move(*assemble_frame_keys(SecretBytes(16), {{0, text("1")}}, 2, 0));
  // With no group to build from, rotation fails with the eviction error, and both slots must stay
  // untouched.
  EXPECT_EQ(rotate_frame_keys(s).error().display(),
            "MLS: Tried to use a group after being evicted from it.");
  EXPECT_EQ(s.current_keys->epoch, 3u);
  EXPECT_EQ(s.previous_keys->epoch, 2u);
}

TEST(MlsSession, MemberCheckComesFirst) {
  MlsSession s = founded(1);
  // Emptying both slots makes the session count as a non-member even though its group is still
  // present.
  clear_frame_keys(s);
  EXPECT_FALSE(s.current_keys);
  EXPECT_FALSE(s.previous_keys);
  const std::uint32_t own[] = {0};
  // Each call carries input that could not succeed anyway: an empty list, the own leaf, two bytes,
  // an empty key package, one byte. Getting not_a_member for all of them shows that membership is
  // checked before the input is looked at.
  EXPECT_EQ(remove_members_and_commit(s, std::span<const std::uint32_t>{}).error(),
            E2eeError::not_a_member());
  EXPECT_EQ(remove_members_and_commit(s, own).error(), E2eeError::not_a_member());
  EXPECT_EQ(process_commit(s, Bytes{0, 1}).error(), E2eeError::not_a_member());
  EXPECT_EQ(add_member_and_commit(s, Bytes{}).error(), E2eeError::not_a_member());
  EXPECT_EQ(encrypt_frame(s, 0, text("x"), {}).error(), E2eeError::not_a_member());
  EXPECT_EQ(decrypt_frame(s, Bytes{0x00}, {}).error(), E2eeError::not_a_member());
}

TEST(MlsSession, GuardsOfOwnCommits) {
  MlsSession a = founded(1);
  MlsSession b = added(a, 2);

  // An empty removal list is refused before any commit is made, and the slots stay at epochs 1 and
  // 0.
  const auto empty = remove_members_and_commit(a, std::span<const std::uint32_t>{});
  EXPECT_EQ(empty.error().display(), "MLS: An empty list of KeyPackage references was provided.");
  EXPECT_EQ(a.current_keys->epoch, 1u);
  EXPECT_EQ(a.previous_keys->epoch, 0u);

  auto third = new_member_identity(decimal_user_id(3));
  auto kp = build_key_package(*third);
  ASSERT_TRUE(kp);
  // A valid key package with one byte appended must be refused as a whole rather than decoded up
  // to the extra byte.
  Bytes trailing = *kp;
  trailing.push_back(0);
  EXPECT_EQ(add_member_and_commit(a, trailing).error(), E2eeError::mls("TrailingData"));
  EXPECT_EQ(a.current_keys->epoch, 1u);

  // A commit of this member left pending blocks both operations and changes nothing.
  ASSERT_TRUE(a.group->remove_members({1}, *a.identity.provider.random, mls::SystemClock{}.now()));
  // The remove_members call above bypasses the session, so the group holds a commit that was never
  // merged. The session then refuses both of its own operations with the group's pending-commit
  // error.
  const std::uint32_t leaf_b[] = {1};
  const E2eeError pending = E2eeError::mls("Can't execute operation because a pending commit exists.");
  EXPECT_EQ(remove_members_and_commit(a, leaf_b).error(), pending);
  EXPECT_EQ(add_member_and_commit(a, *kp).error(), pending);
  // Neither the group epoch nor the key slot moved.
  EXPECT_EQ(a.group->epoch(), 1u);
  EXPECT_EQ(a.current_keys->epoch, 1u);
}

TEST(MlsSession, ReceivedMessagesOfTheWrongShape) {
  MlsSession a = founded(1);
  MlsSession b = added(a, 2);

  // A default Welcome body serialises to a message of the Welcome wire format, which is the wrong
  // kind of input for process_commit.
  mls::MLSMessage welcome_msg;
  welcome_msg.body = mls::Welcome{};
  const Bytes welcome = *mls_message_to_bytes(welcome_msg);
  // b proposes removing leaf 0. The result is a valid group message, but it is not a commit.
  auto proposal = b.group->propose(mls::Proposal{mls::Remove{0}}, *b.identity.provider.random);
  ASSERT_TRUE(proposal) << proposal.error().display();
  const Bytes proposal_bytes = *mls_message_to_bytes(*proposal);
  ASSERT_GT(proposal_bytes.size(), 4u);
  // Swaps the two-byte protocol version at the front for 2 and keeps the rest. The size check
  // guarantees that bytes remain after the version.
  Bytes bad_version = {0x00, 0x02};
  bad_version.insert(bad_version.end(), proposal_bytes.begin() + 2, proposal_bytes.end());
  Bytes trailing = proposal_bytes;
  trailing.push_back(0);

  // The same group id and epoch, but a group that frames its commits in the open.
  mls::GroupConfig open_config = voice_group_config();
  // With handshake encryption off, the outside group emits its commit as a public message, which
  // a's wire format policy refuses.
  open_config.encrypt_handshake = false;
  auto outsider = new_member_identity(decimal_user_id(7));
  mls::LeafNode leaf;
  leaf.capabilities = member_capabilities();
  leaf.lifetime = member_lifetime(mls::SystemClock{}.now());
  auto open_group = mls::Group::create(voice_group_id(9), leaf, signer_of(*outsider), {},
                                       open_config, *outsider->provider.random);
  ASSERT_TRUE(open_group);
  auto open_commit = open_group->commit({}, *outsider->provider.random, mls::SystemClock{}.now());
  ASSERT_TRUE(open_commit) << open_commit.error().display();
  const Bytes public_commit = *mls_message_to_bytes(open_commit->commit);

  struct Case {
    const char* name;
    Bytes bytes;
    E2eeError expected;
  };
  // The inputs fail at different stages: three bytes end inside the wire format field, 6 is no
  // known wire format, and a byte follows a complete message. After those come a wrong version, a
  // Welcome where a group message belongs, a public commit against the policy, and a proposal that
  // decodes but is no commit.
  const Case cases[] = {
      {"three bytes", {0, 1, 0}, E2eeError::mls("EndOfStream")},
      {"wire format 6", {0, 1, 0, 6}, E2eeError::mls("UnknownValue(6)")},
      {"trailing", trailing, E2eeError::mls("TrailingData")},
      {"version 2", bad_version,
       E2eeError::mls("DecodingError(\"MlsMessage protocol version is not 1.0\")")},
      {"welcome", welcome, E2eeError::mls("Wrong wire format")},
      {"public commit", public_commit,
       E2eeError::mls("The message's wire format is incompatible with the group's wire format policy.")},
      {"proposal", proposal_bytes, E2eeError::unexpected_message("Commit erwartet")},
  };
  // Every refusal must leave both the key slot and the group at epoch 1.
  for (const auto& c : cases) {
    EXPECT_EQ(process_commit(a, c.bytes).error(), c.expected) << c.name;
    EXPECT_EQ(a.current_keys->epoch, 1u) << c.name;
    EXPECT_EQ(a.group->epoch(), 1u) << c.name;
  }
  // display() puts the unexpected-message label in front of the detail text.
  EXPECT_EQ(E2eeError::unexpected_message("Commit erwartet").display(),
            "unerwartete MLS-Nachricht: Commit erwartet");
}

// A proposal handed in where a commit belongs is dropped: the member's next own commit
// carries only its own proposals.
TEST(MlsSession, RefusedProposalStaysOutOfTheNextCommit) {
  MlsSession a = founded(1);
  MlsSession b = added(a, 2);
  // a adds a third member c at leaf 2 and b follows the commit, so all three reach epoch 2.
  std::optional<MlsIdentity> pending = std::move(*new_member_identity(decimal_user_id(3)));
  auto kp = build_key_package(*pending);
  ASSERT_TRUE(kp);
  auto add = add_member_and_commit(a, *kp);
  ASSERT_TRUE(add) << add.error().display();
  ASSERT_TRUE(process_commit(b, add->commit));
  std::optional<MlsSession> c;
  ASSERT_TRUE(join_from_welcome(pending, c, add->welcome));

  // b proposes removing c, and a receives that proposal where a commit is expected.
  auto proposal = b.group->propose(mls::Proposal{mls::Remove{2}}, *b.identity.provider.random);
  ASSERT_TRUE(proposal) << proposal.error().display();
  EXPECT_EQ(process_commit(a, *mls_message_to_bytes(*proposal)).error(),
            E2eeError::unexpected_message("Commit erwartet"));

  const std::uint32_t leaves[] = {1};
  // a's own removal of b must carry Remove{1} alone; the refused Remove{2} may not ride along.
  auto removal = remove_members_and_commit(a, leaves);
  ASSERT_TRUE(removal) << removal.error().display();
  auto message = decode_mls_message(removal->commit);
  ASSERT_TRUE(message);
  // c stages the commit on its raw group only to read its proposals. Staging does not merge, so c
  // stays at epoch 2, and process_commit can take the same bytes below.
  auto staged = c->group->process(*message, mls::SystemClock{}.now());
  ASSERT_TRUE(staged) << staged.error().display();
  const std::vector<mls::Proposal> own_only = {mls::Proposal{mls::Remove{1}}};
  EXPECT_EQ(std::get<mls::StagedCommit>(staged->content).proposals(), own_only);
  // The commit moves c to epoch 3.
  EXPECT_EQ(process_commit(*c, removal->commit), CommitOutcome::epoch_advanced(3));
  // Removing b leaves leaf 1 empty. c keeps leaf 2, because leaf indices are not shifted.
  EXPECT_EQ(a.current_keys->members, (MemberMap{{0, text("1")}, {2, text("3")}}));
}

TEST(MlsSession, WelcomeEvents) {
  MlsSession a = founded(1);
  std::optional<MlsIdentity> pending;
  std::optional<MlsSession> mls;
  // Nothing pending: nothing happens.
  EXPECT_TRUE(join_from_welcome(pending, mls, Bytes{0, 1, 0}));
  EXPECT_FALSE(mls);

  auto kp_identity = new_member_identity(decimal_user_id(2));
  auto kp = build_key_package(*kp_identity);
  ASSERT_TRUE(kp);
  auto commit = add_member_and_commit(a, *kp);
  ASSERT_TRUE(commit);

  // A Commit in a Welcome event, or a Welcome for another identity's key package, uses up
  // the pending identity and keeps the old session.
  mls = founded(5);
  // A fresh identity for the same user has keys different from kp_identity, whose key package the
  // Welcome was built for.
  pending = std::move(*new_member_identity(decimal_user_id(2)));
  EXPECT_EQ(join_from_welcome(pending, mls, commit->commit).error().display(),
            "unerwartete MLS-Nachricht: Welcome erwartet");
  EXPECT_FALSE(pending);
  pending = std::move(*new_member_identity(decimal_user_id(2)));
  // The Welcome holds nothing for this identity's key package, so the join fails with an MLS
  // error. The identity is consumed all the same, and founded(5)'s session survives.
  EXPECT_EQ(join_from_welcome(pending, mls, commit->welcome).error().kind(), E2eeError::Kind::Mls);
  EXPECT_FALSE(pending);
  ASSERT_TRUE(mls);
  EXPECT_EQ(mls->current_keys->members, (MemberMap{{0, text("5")}}));

  // The right identity joins and replaces the old session.
  pending = std::move(*kp_identity);
  // kp_identity joins at epoch 1, and mls now holds the new group's session in place of
  // founded(5).
  ASSERT_TRUE(join_from_welcome(pending, mls, commit->welcome));
  EXPECT_FALSE(pending);
  EXPECT_EQ(mls->current_keys->epoch, 1u);
  EXPECT_FALSE(mls->previous_keys);
  EXPECT_EQ(mls->current_keys->base_key, a.current_keys->base_key);
}

TEST(MlsSession, OneUserWithTwoLeavesIsAddedAndRemovedByEncryptedCommits) {
  MlsSession a = founded(1);
  MlsSession b = added(a, 2);

  // A second key package of the same user gets a leaf of its own.
  std::optional<MlsIdentity> pending = std::move(*new_member_identity(decimal_user_id(2)));
  // A second identity for user 2 yields a second key package, which gets leaf 2 next to b at leaf
  // 1.
  auto kp = build_key_package(*pending);
  ASSERT_TRUE(kp);
  auto add = add_member_and_commit(a, *kp);
  ASSERT_TRUE(add) << add.error().display();
  ASSERT_GE(add->commit.size(), 4u);
  ASSERT_GE(add->welcome.size(), 4u);
  // The first two bytes are the protocol version and the next two the wire format, the same fields
  // the malformed-message cases alter. The commit goes out as wire format 2 and the Welcome as 3.
  EXPECT_EQ(Bytes(add->commit.begin(), add->commit.begin() + 4), (Bytes{0, 1, 0, 2}));
  EXPECT_EQ(Bytes(add->welcome.begin(), add->welcome.begin() + 4), (Bytes{0, 1, 0, 3}));
  ASSERT_TRUE(process_commit(b, add->commit));
  std::optional<MlsSession> b2;
  ASSERT_TRUE(join_from_welcome(pending, b2, add->welcome));
  // The map is keyed by leaf, so the same identity text appears under two leaves.
  const MemberMap both = {{0, text("1")}, {1, text("2")}, {2, text("2")}};
  EXPECT_EQ(a.current_keys->members, both);
  EXPECT_EQ(b2->current_keys->members, both);

  // One commit removes both leaves.
  const std::uint32_t leaves[] = {2, 1};
  // Both leaves, given out of order, go into one commit that moves from epoch 2 to 3. A removal
  // produces no Welcome.
  auto removal = remove_members_and_commit(a, leaves);
  ASSERT_TRUE(removal) << removal.error().display();
  EXPECT_FALSE(removal->welcome);
  EXPECT_EQ(Bytes(removal->commit.begin(), removal->commit.begin() + 4), (Bytes{0, 1, 0, 2}));
  EXPECT_EQ(a.current_keys->epoch, 3u);
  EXPECT_EQ(a.current_keys->members, (MemberMap{{0, text("1")}}));
  // The previous slot still maps the removed leaves, because it holds epoch 2.
  EXPECT_EQ(a.previous_keys->members, both);
  // Both removed leaves learn of their removal from the same commit.
  EXPECT_EQ(process_commit(b, removal->commit), CommitOutcome::self_removed());
  EXPECT_EQ(process_commit(*b2, removal->commit), CommitOutcome::self_removed());
}

TEST(MlsSession, WelcomeWithoutTheTreeIsRefused) {
  // A founder whose Welcomes leave the ratchet tree out.
  auto founder = new_member_identity(decimal_user_id(1));
  mls::GroupConfig config = voice_group_config();
  // Welcomes from this group then leave out the ratchet tree.
  config.ratchet_tree_extension = false;
  mls::LeafNode leaf;
  leaf.capabilities = member_capabilities();
  leaf.lifetime = member_lifetime(mls::SystemClock{}.now());
  auto group = mls::Group::create(voice_group_id(9), leaf, signer_of(*founder), {}, config,
                                  *founder->provider.random);
  ASSERT_TRUE(group);

  std::optional<MlsIdentity> pending = std::move(*new_member_identity(decimal_user_id(2)));
  // The raw group API takes a decoded mls::KeyPackage rather than bytes.
  auto kp = mls::decode<mls::KeyPackage>(*build_key_package(*pending));
  ASSERT_TRUE(kp);
  auto out = group->add_members({*kp}, *founder->provider.random, mls::SystemClock{}.now());
  ASSERT_TRUE(out && out->welcome);
  std::optional<MlsSession> mls;
  // The join fails, consumes the pending identity and leaves mls empty.
  EXPECT_EQ(join_from_welcome(pending, mls, *mls_message_to_bytes(*out->welcome)).error().display(),
            "MLS: No ratchet tree available to build initial tree after receiving a Welcome "
            "message.");
  EXPECT_FALSE(pending);
  EXPECT_FALSE(mls);
}

TEST(VoiceGroup, CreationUsesThePendingIdentityAndReplaces) {
  // The id is a 14-byte text prefix followed by the channel in decimal: 15 bytes for channel 0,
  // and 34 for the largest 64-bit value with its 20 digits.
  EXPECT_EQ(voice_group_id(1234), text("zandrel-voice:1234"));
  EXPECT_EQ(voice_group_id(0).size(), 15u);
  EXPECT_EQ(voice_group_id(0).back(), '0');
  EXPECT_EQ(voice_group_id(18446744073709551615u).size(), 34u);

  // The pending identity belongs to user 8, while the call below passes user 99.
  std::optional<MlsIdentity> pending = std::move(*new_member_identity(decimal_user_id(8)));
  const Bytes pub = pending->signature_key;
  std::optional<MlsSession> mls = founded(3);
  // mls starts as a two-member session at epoch 1, which creation must replace entirely.
  MlsSession other = added(*mls, 4);
  // Creation consumes the pending identity, and that identity, not the user argument, becomes leaf
  // 0.
  ASSERT_TRUE(create_voice_group(pending, mls, 99, 1234));
  EXPECT_FALSE(pending);
  EXPECT_EQ(mls->identity.signature_key, pub);
  EXPECT_EQ(mls->group->group_id(), text("zandrel-voice:1234"));
  EXPECT_EQ(mls->current_keys->members, (MemberMap{{0, text("8")}}));
  EXPECT_EQ(mls->current_keys->epoch, 0u);
  EXPECT_FALSE(mls->previous_keys);

  // Without a pending identity one is made for the session's user.
  ASSERT_TRUE(create_voice_group(pending, mls, 99, 1234));
  // With nothing pending, the identity is made for user 99.
  EXPECT_EQ(mls->current_keys->members, (MemberMap{{0, text("99")}}));
}

}  // namespace
}  // namespace zandrel::e2ee
