// The group size limit that keeps every leaf index inside the key id, on a real group.

#include <gtest/gtest.h>

#include "e2ee/e2ee_printers.h"
#include "e2ee/member_addition.h"
#include "e2ee/mls_session.h"
#include "e2ee/voice_group.h"
#include "mls/clock.h"
#include "mls/codec.h"

namespace zandrel::e2ee {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes key_package_of(std::uint64_t user) {
  auto identity = new_member_identity(decimal_user_id(user));
  EXPECT_TRUE(identity);
  auto kp = build_key_package(*identity);
  EXPECT_TRUE(kp);
  return std::move(*kp);
}

TEST(GroupLimits, AddStopsAt4096Members) {
  std::optional<MlsIdentity> pending;
  std::optional<MlsSession> mls;
  ASSERT_TRUE(create_voice_group(pending, mls, 1, 5));

  // Fill the group to 4095 members with one commit of the library, then follow it.
  std::vector<mls::KeyPackage> packages;
  for (std::uint64_t user = 2; user <= 4095; ++user) {
    packages.push_back(*mls::decode<mls::KeyPackage>(key_package_of(user)));
  }
  const std::uint64_t now = mls::SystemClock{}.now();
  ASSERT_TRUE(mls->group->add_members(packages, *mls->identity.provider.random, now));
  ASSERT_TRUE(mls->group->merge_pending_commit());
  ASSERT_TRUE(rotate_frame_keys(*mls));
  ASSERT_EQ(mls->current_keys->members.size(), 4095u);

  ASSERT_TRUE(add_member_and_commit(*mls, key_package_of(4096)));
  EXPECT_EQ(mls->current_keys->members.size(), 4096u);
  EXPECT_EQ(mls->current_keys->epoch, 2u);

  EXPECT_EQ(add_member_and_commit(*mls, key_package_of(4097)).error(), E2eeError::group_too_large());
  EXPECT_EQ(mls->group->epoch(), 2u);
  EXPECT_EQ(mls->current_keys->epoch, 2u);
  EXPECT_EQ(mls->previous_keys->epoch, 1u);
}

}  // namespace
}  // namespace zandrel::e2ee
