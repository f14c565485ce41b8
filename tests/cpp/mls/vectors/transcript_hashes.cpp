/*
 * Checks transcript-hash vectors for one commit: it decodes the authenticated content, derives the
 * confirmed transcript hash from the interim hash that came before, verifies the commit's
 * confirmation tag against that hash, and derives the interim hash that follows.
 */
#include "mls/transcript_hash.h"
#include "vector_runner.h"

namespace mls::vectors {
namespace {

std::string check(const nlohmann::json& c) {
  const Bytes encoded = from_hex(c["authenticated_content"]);
  auto content = decode<AuthenticatedContent>(encoded);
  if (!content) return "authenticated_content: " + content.error().display();
  if (content->content.content_type() != ContentType::commit) return "not a commit";

  auto confirmed =
      make_confirmed_transcript_hash(from_hex(c["interim_transcript_hash_before"]), *content);
  if (!confirmed || to_hex(*confirmed) != c["confirmed_transcript_hash_after"]) {
    return "confirmed_transcript_hash_after";
  }
  if (!verify_confirmation_tag(from_hex(c["confirmation_key"]), *confirmed,
                               content->auth.confirmation_tag)) {
    return "confirmation_tag";
  }
  // Built from the confirmed hash and the commit's tag, so it depends on the tag verified above.
  const Bytes interim = make_interim_transcript_hash(*confirmed, content->auth.confirmation_tag);
  if (to_hex(interim) != c["interim_transcript_hash_after"]) return "interim_transcript_hash_after";
  return "";
}

const Register registered("transcript-hashes", check);

}  // namespace
}  // namespace mls::vectors
