/*
 * Checks node-index arithmetic on the eight-leaf tree drawn below: direct paths, copaths, parent,
 * common ancestors and subtree membership.
 */
#include "mls/tree_math.h"

#include <gtest/gtest.h>

namespace mls::tree_math {
namespace {

using Path = std::vector<std::uint32_t>;

// Eight leaves:            7
//                  3               11
//              1       5       9       13
//            0   2   4   6   8  10  12  14
TEST(TreeMath, PathsOfEightLeafTree) {
  // Node 4 climbs through 5, 3 and 7, and its copath is the sibling at each level: 6, 1 and 11.
  EXPECT_EQ(direct_path(4, 8), (Path{5, 3, 7}));
  EXPECT_EQ(copath(4, 8), (Path{6, 1, 11}));
  // The root has no parent, so both its paths are empty.
  EXPECT_EQ(direct_path(7, 8), Path{});
  EXPECT_EQ(copath(7, 8), Path{});
  EXPECT_EQ(direct_path(0, 1), Path{});
  EXPECT_EQ(direct_path(13, 8), (Path{11, 7}));
  // An eight-leaf tree has nodes 0 to 14, so node 15 has no parent.
  EXPECT_FALSE(parent(15, 8));  // outside the tree
}

TEST(TreeMath, SubtreesAndCommonAncestors) {
  struct Case {
    std::uint32_t a, b, ancestor;
  };
  const Case cases[] = {{0, 2, 1}, {0, 0, 0}, {4, 14, 7}, {8, 10, 9}, {1, 4, 3},
                        {3, 1, 3}, {12, 9, 11}, {6, 8, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(common_ancestor(c.a, c.b), c.ancestor) << c.a << "," << c.b;
    // Swapping the arguments must give the same ancestor.
    EXPECT_EQ(common_ancestor(c.b, c.a), c.ancestor) << c.b << "," << c.a;
    EXPECT_TRUE(in_subtree(c.a, c.ancestor));
    EXPECT_TRUE(in_subtree(c.b, c.ancestor));
  }
  // Node 3 covers nodes 0 to 6, so node 8 is outside it.
  EXPECT_FALSE(in_subtree(8, 3));
  EXPECT_FALSE(in_subtree(7, 5));
}

}  // namespace
}  // namespace mls::tree_math
