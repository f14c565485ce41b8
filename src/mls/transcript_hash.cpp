/*
 * Builds the epoch's transcript hashes by serializing their inputs and hashing them with SHA-256.
 * Computes and checks confirmation tags as HMAC-SHA-256 over the confirmed transcript hash.
 */
#include "mls/transcript_hash.h"

#include "mls/codec.h"

namespace mls {

Result<Bytes> make_confirmed_transcript_hash(BytesView interim_before,
                                             const AuthenticatedContent& commit) {
  Writer w(interim_before.size() + 256);
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(commit.wire_format));
  write(w, commit.content);
  w.opaque(commit.auth.signature);
  // Serialization can fail here; that error is returned in place of a hash.
  auto input = w.finish();
  if (!input) return std::unexpected(input.error());
  return sha256(*input);
}

Bytes make_interim_transcript_hash(BytesView confirmed_transcript_hash,
                                   BytesView confirmation_tag) {
  Writer w(confirmed_transcript_hash.size() + confirmation_tag.size() + 4);
  w.raw(confirmed_transcript_hash);
  w.opaque(confirmation_tag);  // a MAC: far below the vector length limit
  return sha256(w.bytes());
}

Bytes make_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash) {
  return hmac_sha256(confirmation_key, confirmed_transcript_hash);
}

bool verify_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash,
                             BytesView confirmation_tag) {
  // Recomputes the tag and compares it without stopping early at the first differing byte.
  return equal_constant_time(make_confirmation_tag(confirmation_key, confirmed_transcript_hash),
                             confirmation_tag);
}

}  // namespace mls
