// A voice channel's life with several engines' end-to-end state: founding, key packages,
// adds, commits seen by everyone, media between all members, a removal.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "e2ee/commit_processing.h"
#include "e2ee/e2ee_printers.h"
#include "e2ee/frame_decryption.h"
#include "e2ee/frame_encryption.h"
#include "e2ee/member_addition.h"
#include "e2ee/member_removal.h"
#include "e2ee/voice_group.h"
#include "e2ee/welcome_join.h"

namespace zandrel::e2ee {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Engine {
  std::uint64_t user = 0;
  std::optional<MlsIdentity> pending;
  std::optional<MlsSession> mls;
};

constexpr std::uint64_t CHANNEL = 77;
const Bytes META = {'C', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The newcomer publishes a key package; `adder` adds it; every other member processes the
// Commit; the newcomer joins from the Welcome.
void join(Engine& newcomer, Engine& adder, std::vector<Engine*> others) {
  auto identity = new_member_identity(decimal_user_id(newcomer.user));
  ASSERT_TRUE(identity);
  auto kp = build_key_package(*identity);
  ASSERT_TRUE(kp);
  newcomer.pending = std::move(*identity);

  const std::uint64_t before = adder.mls->current_keys->epoch;
  auto added = add_member_and_commit(*adder.mls, *kp);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(adder.mls->current_keys->epoch, before + 1);
  EXPECT_EQ(adder.mls->previous_keys->epoch, before);
  for (Engine* other : others) {
    auto outcome = process_commit(*other->mls, added->commit);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, CommitOutcome::epoch_advanced(before + 1));
  }
  auto joined = join_from_welcome(newcomer.pending, newcomer.mls, added->welcome);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_FALSE(newcomer.pending);
  EXPECT_EQ(newcomer.mls->current_keys->epoch, before + 1);
  EXPECT_FALSE(newcomer.mls->previous_keys);
  // Relayed back to the adder, its own Commit is of an epoch it has left.
  EXPECT_EQ(process_commit(*adder.mls, added->commit).error(),
            E2eeError::mls("Message epoch differs from the group's epoch."));
}

// Every member's frame opens at every other member with the sender's identity.
void all_hear_all(std::vector<Engine*> members, std::uint64_t context) {
  for (Engine* tx : members) {
    auto frame = encrypt_frame(*tx->mls, context, text("from " + std::to_string(tx->user)), META);
    ASSERT_TRUE(frame);
    for (Engine* rx : members) {
      if (rx == tx) continue;
      auto opened = decrypt_frame(*rx->mls, *frame, META);
      ASSERT_TRUE(opened) << tx->user << " -> " << rx->user << ": " << opened.error().display();
      EXPECT_EQ(opened->identity, decimal_user_id(tx->user));
      EXPECT_EQ(opened->payload, text("from " + std::to_string(tx->user)));
      EXPECT_EQ(opened->context_id, context);
      EXPECT_EQ(opened->epoch, rx->mls->current_keys->epoch);
      EXPECT_EQ(opened->sender_index, tx->mls->current_keys->own_index);
    }
  }
}

TEST(ChannelLife, FoundAddTalkRemove) {
  Engine a{101, {}, {}}, b{102, {}, {}}, c{103, {}, {}}, d{104, {}, {}};
  ASSERT_TRUE(create_voice_group(a.pending, a.mls, a.user, CHANNEL));
  EXPECT_EQ(a.mls->current_keys->epoch, 0u);
  EXPECT_EQ(a.mls->current_keys->members, (MemberMap{{0, text("101")}}));

  join(b, a, {});
  join(c, b, {&a});
  all_hear_all({&a, &b, &c}, 0);
  all_hear_all({&a, &b, &c}, 2);

  // A frame sent in epoch 2 and one sent in epoch 1 (kept back), delivered late.
  auto late = encrypt_frame(*a.mls, 0, text("late"), META);
  ASSERT_TRUE(late);
  join(d, c, {&a, &b});
  all_hear_all({&a, &b, &c, &d}, 1);
  auto opened = decrypt_frame(*b.mls, *late, META);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->epoch, 2u);
  EXPECT_EQ(decrypt_frame(*d.mls, *late, META).error(), E2eeError::unknown_epoch(2));

  // Replays and tampering.
  auto frame = encrypt_frame(*d.mls, 0, text("once"), META);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(decrypt_frame(*a.mls, *frame, META));
  EXPECT_EQ(decrypt_frame(*a.mls, *frame, META).error().kind(), E2eeError::Kind::Sframe);
  Bytes meta = META;
  meta[3] ^= 1;
  EXPECT_EQ(decrypt_frame(*b.mls, *frame, meta).error(), E2eeError(SframeError::authentication()));
  Bytes header_changed = *frame;
  header_changed[0] ^= 0x01;
  EXPECT_FALSE(decrypt_frame(*c.mls, header_changed, META));

  // A removes C; B and D follow; C learns it is out and opens nothing more.
  const std::uint32_t c_leaf = c.mls->current_keys->own_index;
  auto removal = remove_members_and_commit(*a.mls, std::span(&c_leaf, 1));
  ASSERT_TRUE(removal) << removal.error().display();
  EXPECT_FALSE(removal->welcome);
  EXPECT_FALSE(a.mls->current_keys->members.contains(c_leaf));
  EXPECT_TRUE(a.mls->previous_keys->members.contains(c_leaf));
  for (Engine* e : {&b, &d}) {
    auto outcome = process_commit(*e->mls, removal->commit);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, CommitOutcome::epoch_advanced(a.mls->current_keys->epoch));
  }
  // The same Commit again changes nothing.
  EXPECT_EQ(process_commit(*b.mls, removal->commit).error(),
            E2eeError::mls("Message epoch differs from the group's epoch."));
  auto out = process_commit(*c.mls, removal->commit);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, CommitOutcome::self_removed());
  EXPECT_FALSE(c.mls->current_keys);
  EXPECT_FALSE(c.mls->previous_keys);
  all_hear_all({&a, &b, &d}, 0);
  // B now holds epochs 4 and 3: the frame of epoch 2 is two epochs old.
  EXPECT_EQ(b.mls->previous_keys->epoch, 3u);
  EXPECT_EQ(decrypt_frame(*b.mls, *late, META).error(), E2eeError::unknown_epoch(2));
  auto after = encrypt_frame(*a.mls, 0, text("without C"), META);
  ASSERT_TRUE(after);
  EXPECT_EQ(decrypt_frame(*c.mls, *after, META).error(), E2eeError::not_a_member());
  EXPECT_EQ(process_commit(*c.mls, removal->commit).error(), E2eeError::not_a_member());
}

}  // namespace
}  // namespace zandrel::e2ee
