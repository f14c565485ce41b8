/*
 * Compares the tree math functions with a vector for one leaf count: first the node width and
 * root, then left, right, parent and sibling for every node index.
 */
#include "mls/tree_math.h"
#include "vector_runner.h"

namespace mls::vectors {
namespace {

namespace tm = mls::tree_math;

std::string check(const nlohmann::json& c) {
  const auto n_leaves = c["n_leaves"].get<std::uint32_t>();
  const auto n_nodes = c["n_nodes"].get<std::uint32_t>();
  if (tm::node_width(n_leaves) != n_nodes) return "n_nodes";
  if (tm::root(n_leaves) != c["root"].get<std::uint32_t>()) return "root";
  // A null entry in the vector means the function must return no node at all.
  auto same = [](std::optional<std::uint32_t> got, const nlohmann::json& want) {
    return want.is_null() ? !got.has_value() : got == want.get<std::uint32_t>();
  };
  for (std::uint32_t x = 0; x < n_nodes; ++x) {
    if (!same(tm::left(x), c["left"][x])) return "left of " + std::to_string(x);
    if (!same(tm::right(x), c["right"][x])) return "right of " + std::to_string(x);
    if (!same(tm::parent(x, n_leaves), c["parent"][x])) return "parent of " + std::to_string(x);
    if (!same(tm::sibling(x, n_leaves), c["sibling"][x])) return "sibling of " + std::to_string(x);
  }
  return "";
}

const Register registered("tree-math", check);

}  // namespace
}  // namespace mls::vectors
