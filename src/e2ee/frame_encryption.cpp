/*
 * Seals a frame under the current epoch's keys. A sender state is made once per context and epoch.
 * It holds the key id, the derived key and salt, a Seal AEAD and a counter that advances on every
 * call. The header is written into the output buffer, and the AEAD writes ciphertext and tag
 * directly after it.
 */
#include "e2ee/frame_encryption.h"

#include <climits>
#include <cstring>

#include "e2ee/key_id.h"
#include "e2ee/sframe_header.h"

namespace zandrel::e2ee {
namespace {

std::expected<SenderState*, E2eeError> sender_for(FrameKeys& keys, std::uint64_t context_id) {
  if (auto it = keys.senders.find(context_id); it != keys.senders.end()) return &it->second;
  // The leaf index has 12 bits in the key id, so any index above 0xFFF cannot be encoded.
  if (keys.own_index > MAX_LEAF_INDEX) return std::unexpected(E2eeError::group_too_large());
  // A larger context id would be cut off in the key id and reuse another context's
  // key and counters.
  if (context_id > MAX_CONTEXT_ID) return std::unexpected(E2eeError::invalid_context(context_id));
  // Context 1, own index 3 and epoch 18 give (1<<16)|(3<<4)|(18&0xF) = 0x10032.
  const std::uint64_t key_id = make_key_id(context_id, keys.own_index, keys.epoch);
  auto material = derive_sframe_key(keys.base_key.span(), key_id);
  if (!material) return std::unexpected(E2eeError(material.error()));
  auto aead = SframeAead::create(material->key.span(), SframeAead::Direction::Seal);
  if (!aead) return std::unexpected(E2eeError(aead.error()));
  // The counter starts at 0 with UINT64_MAX as its limit, and the state starts not exhausted.
  auto [it, inserted] = keys.senders.try_emplace(
      context_id, SenderState{std::move(material->key), std::move(material->salt), key_id,
                              SFRAME_CIPHER_SUITE, 0, UINT64_MAX, false, std::move(*aead)});
  return &it->second;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, E2eeError> encrypt_frame(
    MlsSession& mls, std::uint64_t context_id, std::span<const std::uint8_t> payload,
    std::span<const std::uint8_t> metadata) {
  if (!is_member(mls)) return std::unexpected(E2eeError::not_a_member());
  auto sender = sender_for(*mls.current_keys, context_id);
  if (!sender) return std::unexpected(sender.error());
  SenderState& s = **sender;
  // Once the limit counter has been used, every further frame in this context and epoch is
  // refused.
  if (s.exhausted) return std::unexpected(E2eeError(SframeError::counter_exhausted(s.max_counter)));

  const std::uint64_t ctr = s.counter;
  // The limit value itself is still used once. With max 5, counters 0 through 5 are sealed, and
  // the call that takes 5 marks the state exhausted.
  if (s.counter < s.max_counter) {
    ++s.counter;
  } else {
    s.exhausted = true;
  }

  // Keeps header, payload and tag together within INT_MAX bytes.
  if (payload.size() > INT_MAX - SFRAME_MAX_HEADER - SFRAME_TAG_LENGTH) {
    return std::unexpected(E2eeError(SframeError::seal("payload too long")));
  }
  // The header length depends on how many bytes the key id and counter need.
  const std::size_t header_len = sframe_header_length(s.key_id, ctr);
  // Uninitialised storage is not available for a vector; the resize's fill is the price of
  // returning a plain byte vector.
  std::vector<std::uint8_t> out(header_len + payload.size() + SFRAME_TAG_LENGTH);
  write_sframe_header(s.key_id, ctr, out.data());
  const SframeNonce nonce = sframe_nonce(s.salt.span(), ctr);
  // The associated data is `metadata` followed by the header just written. Ciphertext and tag go
  // after the header in the same buffer.
  if (auto r = s.aead.seal(nonce, metadata, std::span(out.data(), header_len), payload,
                           out.data() + header_len);
      !r) {
    return std::unexpected(E2eeError(r.error()));
  }
  return out;
}

}  // namespace zandrel::e2ee
