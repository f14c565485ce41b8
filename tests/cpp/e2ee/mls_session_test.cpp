// The session's frame-key slots over its group, and the guards and message checks of the
// group operations that come before the MLS library is asked anything.

#include <gtest/gtest.h>

#include "e2ee/commit_processing.h"
#include "e2ee/e2ee_printers.h"
#include "e2ee/frame_decryption.h"
#include "e2ee/frame_encryption.h"
#include "e2ee/member_addition.h"
#include "e2ee/member_removal.h"
#include "e2ee/mls_message_codec.h"
#include "e2ee/mls_session.h"
#include "e2ee/voice_group.h"
#include "e2ee/welcome_join.h"

namespace zandrel::e2ee {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A group as the MLS library would report it at `epoch`; the exporter secret depends on
// the epoch only, as it does for every member of one epoch.
MlsGroup group_at(std::uint64_t epoch, std::uint32_t own, std::uint32_t member_count) {
  MlsGroup g;
  g.epoch = epoch;
  g.own_leaf_index = own;
  for (std::uint32_t i = 0; i < member_count; ++i) g.members[i] = decimal_user_id(40 + i);
  g.exporter_secret = SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) g.exporter_secret[i] = static_cast<std::uint8_t>(epoch + i);
  return g;
}

MlsSession session_at(std::uint64_t epoch, std::uint32_t own, std::uint32_t member_count) {
  auto identity = new_member_identity(decimal_user_id(40 + own));
  EXPECT_TRUE(identity);
  auto s = new_mls_session(std::move(*identity), group_at(epoch, own, member_count));
  EXPECT_TRUE(s) << s.error().display();
  return std::move(*s);
}

void advance(MlsSession& s, std::uint32_t member_count) {
  s.group = group_at(s.group.epoch + 1, s.group.own_leaf_index, member_count);
}

TEST(MlsSession, NewSessionHasKeysOfTheFoundingEpoch) {
  MlsSession s = session_at(0, 0, 1);
  ASSERT_TRUE(s.current_keys);
  const FrameKeys& k = *s.current_keys;
  EXPECT_EQ(k.members, (MemberMap{{0, text("40")}}));
  EXPECT_EQ(k.own_index, 0u);
  EXPECT_EQ(k.epoch, 0u);
  EXPECT_EQ(k.replay_window, 100u);
  EXPECT_EQ(k.base_key.size(), 16u);
  EXPECT_TRUE(k.senders.empty() && k.receivers.empty() && k.replay.empty());
  EXPECT_FALSE(s.previous_keys);

  // Every member of an epoch derives the same base key, so frames cross between them.
  MlsSession other = session_at(0, 1, 2);
  EXPECT_EQ(other.current_keys->base_key, session_at(0, 0, 2).current_keys->base_key);
  MlsSession founder = session_at(0, 0, 2);
  const Bytes meta = {1, 2, 3};
  auto frame = encrypt_frame(founder, 0, text("hallo"), meta);
  ASSERT_TRUE(frame);
  auto opened = decrypt_frame(other, *frame, meta);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->identity, text("40"));
}

TEST(MlsSession, RotationsKeepTwoEpochs) {
  MlsSession s = session_at(5, 0, 2);
  advance(s, 2);
  ASSERT_TRUE(rotate_frame_keys(s));
  advance(s, 3);
  ASSERT_TRUE(rotate_frame_keys(s));
  EXPECT_EQ(s.current_keys->epoch, 7u);
  EXPECT_EQ(s.previous_keys->epoch, 6u);
  EXPECT_EQ(s.current_keys->members.size(), 3u);
  EXPECT_EQ(s.previous_keys->members.size(), 2u);

  // A rotation that cannot build keys leaves both slots alone.
  advance(s, 4097);
  EXPECT_EQ(rotate_frame_keys(s).error(), E2eeError::group_too_large());
  EXPECT_EQ(s.current_keys->epoch, 7u);
  EXPECT_EQ(s.previous_keys->epoch, 6u);

  s.group.state = MlsGroup::State::Inactive;
  const auto evicted = build_frame_keys(s);
  EXPECT_EQ(evicted.error().display(), "MLS: Tried to use a group after being evicted from it.");
  EXPECT_EQ(rotate_frame_keys(s).error(), evicted.error());
  EXPECT_EQ(s.current_keys->epoch, 7u);
}

TEST(MlsSession, NewSessionFailsForTooManyMembers) {
  auto identity = new_member_identity(decimal_user_id(1));
  ASSERT_TRUE(identity);
  EXPECT_EQ(new_mls_session(std::move(*identity), group_at(0, 0, 4097)).error(),
            E2eeError::group_too_large());
  identity = new_member_identity(decimal_user_id(1));
  EXPECT_TRUE(new_mls_session(std::move(*identity), group_at(0, 0, 4096)));
}

TEST(MlsSession, MemberCheckComesFirst) {
  MlsSession s = session_at(3, 0, 2);
  clear_frame_keys(s);
  const std::uint32_t none[] = {0};
  EXPECT_EQ(remove_members_and_commit(s, std::span<const std::uint32_t>{}).error(),
            E2eeError::not_a_member());
  EXPECT_EQ(remove_members_and_commit(s, none).error(), E2eeError::not_a_member());
  EXPECT_EQ(process_commit(s, Bytes{0, 1}).error(), E2eeError::not_a_member());
  EXPECT_EQ(add_member_and_commit(s, Bytes{}).error(), E2eeError::not_a_member());
  EXPECT_EQ(encrypt_frame(s, 0, text("x"), {}).error(), E2eeError::not_a_member());

  MlsSession removed = session_at(3, 0, 2);
  removed.group.state = MlsGroup::State::Inactive;
  EXPECT_EQ(process_commit(removed, Bytes{0, 1}).error(), E2eeError::not_a_member());
}

TEST(MlsSession, RemovalGuards) {
  MlsSession s = session_at(4, 0, 3);
  const auto empty = remove_members_and_commit(s, std::span<const std::uint32_t>{});
  EXPECT_EQ(empty.error().display(), "MLS: An empty list of KeyPackage references was provided.");
  EXPECT_EQ(s.current_keys->epoch, 4u);
  EXPECT_FALSE(s.previous_keys);

  s.group.state = MlsGroup::State::PendingCommit;
  const std::uint32_t one[] = {1};
  EXPECT_EQ(remove_members_and_commit(s, one).error(),
            E2eeError::mls("Can't execute operation because a pending commit exists."));
}

TEST(MlsSession, AdditionGuards) {
  auto joiner = new_member_identity(decimal_user_id(9));
  ASSERT_TRUE(joiner);
  auto kp = build_key_package(*joiner);
  ASSERT_TRUE(kp);

  MlsSession s = session_at(1, 0, 2);
  Bytes trailing = *kp;
  trailing.push_back(0);
  EXPECT_EQ(add_member_and_commit(s, trailing).error(), E2eeError::mls("TrailingData"));

  MlsSession full = session_at(1, 0, 4096);
  EXPECT_EQ(add_member_and_commit(full, *kp).error(), E2eeError::group_too_large());
  EXPECT_EQ(full.current_keys->epoch, 1u);

  s.group.state = MlsGroup::State::PendingCommit;
  EXPECT_EQ(add_member_and_commit(s, *kp).error(),
            E2eeError::mls("Can't execute operation because a pending commit exists."));
}

TEST(MlsSession, ReceivedMessagesOfTheWrongShape) {
  mls::MLSMessage welcome_msg;
  welcome_msg.body = mls::Welcome{};
  const Bytes welcome = *mls_message_to_bytes(welcome_msg);
  mls::MLSMessage private_msg;
  private_msg.body = mls::PrivateMessage{};
  const Bytes private_bytes = *mls_message_to_bytes(private_msg);
  ASSERT_GT(private_bytes.size(), 4u);
  Bytes bad_version = {0x00, 0x02};
  bad_version.insert(bad_version.end(), private_bytes.begin() + 2, private_bytes.end());
  Bytes trailing = private_bytes;
  trailing.push_back(0);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {"three bytes", {0, 1, 0}, "EndOfStream"},
      {"wire format 6", {0, 1, 0, 6}, "UnknownValue(6)"},
      {"wire format 0", {0, 1, 0, 0}, "UnknownValue(0)"},
      {"trailing", trailing, "TrailingData"},
      {"version 2", bad_version,
       "DecodingError(\"MlsMessage protocol version is not 1.0\")"},
      {"welcome", welcome, "Wrong wire format"},
  };
  for (const auto& c : cases) {
    MlsSession s = session_at(2, 0, 2);
    EXPECT_EQ(process_commit(s, c.bytes).error(), E2eeError::mls(c.text)) << c.name;
    EXPECT_EQ(s.current_keys->epoch, 2u);
  }

  // A Welcome event: nothing pending, nothing happens; a Commit in its place uses up the
  // pending identity and keeps the old session.
  std::optional<MlsIdentity> pending;
  std::optional<MlsSession> mls;
  EXPECT_TRUE(join_from_welcome(pending, mls, private_bytes));
  EXPECT_FALSE(mls);
  pending = std::move(*new_member_identity(decimal_user_id(3)));
  mls = session_at(2, 0, 2);
  const auto refused = join_from_welcome(pending, mls, private_bytes);
  EXPECT_EQ(refused.error().display(), "unerwartete MLS-Nachricht: Welcome erwartet");
  EXPECT_FALSE(pending);
  ASSERT_TRUE(mls);
  EXPECT_EQ(mls->current_keys->epoch, 2u);
  pending = std::move(*new_member_identity(decimal_user_id(3)));
  EXPECT_EQ(join_from_welcome(pending, mls, Bytes{0, 1, 0}).error(), E2eeError::mls("EndOfStream"));
  EXPECT_FALSE(pending);
}

TEST(VoiceGroup, GroupIdFromChannel) {
  EXPECT_EQ(voice_group_id(1234), text("zandrel-voice:1234"));
  EXPECT_EQ(voice_group_id(0).size(), 15u);
  EXPECT_EQ(voice_group_id(0).back(), '0');
  EXPECT_EQ(voice_group_id(18446744073709551615u), text("zandrel-voice:18446744073709551615"));
  EXPECT_EQ(voice_group_id(18446744073709551615u).size(), 34u);
}

}  // namespace
}  // namespace zandrel::e2ee
