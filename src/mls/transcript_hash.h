#pragma once
// The transcript hashes that chain an epoch's commits, and the confirmation tag that
// proves a member derived the same epoch.

#include "mls/crypto.h"
#include "mls/framed_content.h"

namespace mls {

// Hash(interim_before || ConfirmedTranscriptHashInput), the input being the commit's wire
// format, content and signature.
Result<Bytes> make_confirmed_transcript_hash(BytesView interim_before,
                                             const AuthenticatedContent& commit);
// Hash(confirmed || InterimTranscriptHashInput{confirmation_tag}).
Bytes make_interim_transcript_hash(BytesView confirmed_transcript_hash,
                                   BytesView confirmation_tag);

Bytes make_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash);
// Constant-time comparison with the tag computed from the key and hash.
bool verify_confirmation_tag(BytesView confirmation_key, BytesView confirmed_transcript_hash,
                             BytesView confirmation_tag);

}  // namespace mls
