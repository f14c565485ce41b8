// messages.json: every field is one serialized structure that must decode and re-encode
// to the same bytes.
#include "mls/commit.h"
#include "mls/mls_message.h"
#include "mls/proposal.h"
#include "mls/tree_node.h"
#include "mls/welcome.h"
#include "vector_runner.h"

namespace {

// Decodes one field as T and encodes it again; because the bytes must match, any field the decoder
// drops or rewrites shows up as a difference.
template <typename T>
std::string round_trip(const nlohmann::json& c, const char* field) {
  const auto bytes = mls::vectors::from_hex(c.at(field).get<std::string>());
  auto value = mls::decode<T>(bytes);
  if (!value) return std::string(field) + ": decode failed: " + value.error().display();
  auto again = mls::encode(*value);
  if (!again) return std::string(field) + ": encode failed";
  if (*again != bytes) return std::string(field) + ": re-encoding differs";
  return "";
}

std::string check(const nlohmann::json& c) {
  using namespace mls;
  // Every round trip runs before any result is read, and the first non-empty result in this order
  // is returned.
  const std::string results[] = {
      round_trip<MLSMessage>(c, "mls_welcome"),
      round_trip<MLSMessage>(c, "mls_group_info"),
      round_trip<MLSMessage>(c, "mls_key_package"),
      round_trip<RatchetTreeNodes>(c, "ratchet_tree"),
      round_trip<GroupSecrets>(c, "group_secrets"),
      round_trip<Add>(c, "add_proposal"),
      round_trip<Update>(c, "update_proposal"),
      round_trip<Remove>(c, "remove_proposal"),
      round_trip<PreSharedKey>(c, "pre_shared_key_proposal"),
      round_trip<ReInit>(c, "re_init_proposal"),
      round_trip<ExternalInit>(c, "external_init_proposal"),
      round_trip<GroupContextExtensions>(c, "group_context_extensions_proposal"),
      round_trip<Commit>(c, "commit"),
      round_trip<MLSMessage>(c, "public_message_application"),
      round_trip<MLSMessage>(c, "public_message_proposal"),
      round_trip<MLSMessage>(c, "public_message_commit"),
      round_trip<MLSMessage>(c, "private_message"),
  };
  for (const auto& r : results) {
    if (!r.empty()) return r;
  }
  // The envelopes must carry the structure their field name promises.
  auto kind = [&](const char* field) {
    return decode_mls_message(vectors::from_hex(c.at(field).get<std::string>()))->wire_format();
  };
  if (kind("mls_welcome") != WireFormat::mls_welcome ||
      kind("mls_group_info") != WireFormat::mls_group_info ||
      kind("mls_key_package") != WireFormat::mls_key_package ||
      kind("public_message_commit") != WireFormat::mls_public_message ||
      kind("private_message") != WireFormat::mls_private_message) {
    return "unexpected wire format";
  }
  return "";
}

const mls::vectors::Register registration("messages", check);

}  // namespace
