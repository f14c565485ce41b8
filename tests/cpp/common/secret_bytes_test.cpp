/*
 * Checks SecretBytes: moving transfers the bytes and leaves the source empty, clone yields an
 * equal copy, and equality compares contents, so different bytes or an empty value compare
 * unequal.
 */
#include "common/secret_bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace zandrel {
namespace {

TEST(SecretBytes, MoveLeavesSourceEmptyAndKeepsContents) {
  const std::array<std::uint8_t, 3> raw{1, 2, 3};
  SecretBytes a(raw);
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], 3);
  EXPECT_TRUE(b == b.clone());
}

TEST(SecretBytes, ComparisonIsByContents) {
  const std::array<std::uint8_t, 2> x{7, 8}, y{7, 9};
  EXPECT_TRUE(SecretBytes(x) == SecretBytes(x));
  EXPECT_FALSE(SecretBytes(x) == SecretBytes(y));
  EXPECT_FALSE(SecretBytes(x) == SecretBytes());
}

}  // namespace
}  // namespace zandrel
