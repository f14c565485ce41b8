/*
 * Checks validate_tree_capabilities on a 64-leaf tree from the validation vectors. The unchanged
 * tree must pass with no group extensions and with required capabilities that list only default
 * types. Each table case then copies the node list and either mutates one leaf or supplies group
 * extensions, and it expects the exact error text. A last test shows that lifetime_holds includes
 * both bounds.
 */
#include "mls/leaf_node_validation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "mls/hex_util.h"

namespace mls {
namespace {

// A 64-leaf tree of the validation vectors, decoded into its node list.
RatchetTreeNodes vector_nodes() {
  std::ifstream in(std::string(ZANDREL_VECTORS_DIR) + "/mls/tree-validation.json");
  auto cases = nlohmann::json::parse(in);
  // Case 11 of the JSON array holds the 64-leaf tree; its hex is decoded into an optional-node
  // list.
  return *decode<RatchetTreeNodes>(test::unhex(cases.at(11).at("tree").get<std::string>()));
}

LeafNode& leaf_at(RatchetTreeNodes& nodes, std::uint32_t leaf) {
  // Leaves sit at even node indices, so leaf n is node 2n; std::get throws if that slot holds a
  // parent node, and the slot must not be blank.
  return std::get<LeafNode>(nodes[2 * leaf]->value);
}

Extensions requiring(RequiredCapabilities needs) {
  // Builds one required_capabilities extension whose data is the encoded RequiredCapabilities, the
  // form the validator reads from the group's extensions.
  return {Extension{static_cast<std::uint16_t>(ExtensionType::required_capabilities), *encode(needs)}};
}

TEST(LeafNodeValidation, TreeLeavesAgainstTheGroup) {
  const RatchetTreeNodes base = vector_nodes();
  ASSERT_TRUE(validate_tree_capabilities(*RatchetTree::from_nodes(base), {}));
  // Default types need no listing.
  ASSERT_TRUE(validate_tree_capabilities(*RatchetTree::from_nodes(base),
                                         requiring({{2, 3}, {1, 7}, {1}})));

  // Each row names the case, the change made to a copy of the tree, the group extensions to
  // validate against, and the expected display text.
  const struct {
    const char* name;
    std::function<void(RatchetTreeNodes&)> mutate;
    Extensions group_extensions;
    std::string error;
  } cases[] = {
      {"leaf extension not in its capabilities",
       [](RatchetTreeNodes& n) { leaf_at(n, 3).extensions.push_back({0xff00, {}}); }, {},
       "Unsupported extensions found in the GroupContext or KeyPackage of another member."},
      {"cipher suite missing",
       [](RatchetTreeNodes& n) { leaf_at(n, 5).capabilities.cipher_suites = {2}; }, {},
       "A leaf node does not support the group's protocol version and cipher suite."},
      {"own credential type not listed",
       [](RatchetTreeNodes& n) { leaf_at(n, 0).capabilities.credentials = {2}; }, {},
       "A leaf node's credential type is not in its capabilities."},
      {"credential type in use unsupported by another member",
       [](RatchetTreeNodes& n) {
         // Leaf 7 lists its new credential type, so its own check still passes and the failure
         // must come from members that do not list that type.
         leaf_at(n, 7).credential.credential_type = CredentialType::x509;
         leaf_at(n, 7).capabilities.credentials = {1, 2};
       },
       {}, "A credential type in use is not supported by every member."},
      {"required extension", [](RatchetTreeNodes&) {}, requiring({{0x0a0a}, {}, {}}),
       "A leaf node does not support the group's required capabilities."},
      {"required proposal", [](RatchetTreeNodes&) {}, requiring({{}, {0x0b0b}, {}}),
       "A leaf node does not support the group's required capabilities."},
      {"required credential", [](RatchetTreeNodes&) {}, requiring({{}, {}, {2}}),
       "A leaf node does not support the group's required capabilities."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from leaking into the next.
    RatchetTreeNodes nodes = base;
    c.mutate(nodes);
    auto result = validate_tree_capabilities(*RatchetTree::from_nodes(nodes), c.group_extensions);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
  }
}

TEST(LeafNodeValidation, LifetimeBoundsAreInclusive) {
  // With bounds 100 and 200, the values 99 and 201 fall outside and both endpoints fall inside.
  const Lifetime lifetime{100, 200};
  EXPECT_FALSE(lifetime_holds(lifetime, 99));
  EXPECT_TRUE(lifetime_holds(lifetime, 100));
  EXPECT_TRUE(lifetime_holds(lifetime, 200));
  EXPECT_FALSE(lifetime_holds(lifetime, 201));
}

}  // namespace
}  // namespace mls
