/*
 * Opens a frame in a fixed sequence. It parses the SFrame header, uses the key id's epoch bits to
 * pick the current or previous FrameKeys, and checks the key id and sender leaf. It then gets or
 * creates the receiver key and checks the replay window before the AEAD opens the frame. The
 * counter is marked only after authentication succeeds.
 */
#include "e2ee/frame_decryption.h"

#include "e2ee/key_id.h"
#include "e2ee/sframe_header.h"

namespace zandrel::e2ee {
namespace {

// Returns nullptr when neither the current nor the optional previous keys match the bits.
FrameKeys* keys_for_epoch_bits(MlsSession& mls, std::uint64_t bits) {
  // Epochs 16 apart share their bits; the current keys win then.
  if ((mls.current_keys->epoch & 0xF) == bits) return &*mls.current_keys;
  if (mls.previous_keys && (mls.previous_keys->epoch & 0xF) == bits) return &*mls.previous_keys;
  return nullptr;
}

// On a cache miss, derives key and salt from the epoch's base key and this key id, makes an Open
// AEAD and stores it. The earlier find missed, so try_emplace inserts.
std::expected<ReceiverKey*, E2eeError> receiver_for(FrameKeys& keys, std::uint64_t key_id) {
  if (auto it = keys.receivers.find(key_id); it != keys.receivers.end()) return &it->second;
  auto material = derive_sframe_key(keys.base_key.span(), key_id);
  if (!material) return std::unexpected(E2eeError(material.error()));
  auto aead = SframeAead::create(material->key.span(), SframeAead::Direction::Open);
  if (!aead) return std::unexpected(E2eeError(aead.error()));
  auto [it, inserted] = keys.receivers.try_emplace(
      key_id, ReceiverKey{std::move(material->key), std::move(material->salt), key_id,
                          SFRAME_CIPHER_SUITE, std::move(*aead)});
  return &it->second;
}

}  // namespace

std::expected<DecryptedFrame, E2eeError> decrypt_frame(MlsSession& mls,
                                                       std::span<const std::uint8_t> protected_frame,
                                                       std::span<const std::uint8_t> metadata) {
  if (!is_member(mls)) return std::unexpected(E2eeError::not_a_member());
  const auto header = parse_sframe_header(protected_frame);
  if (!header) return std::unexpected(E2eeError(header.error()));
  const std::uint64_t key_id = header->key_id;
  const std::uint64_t ctr = header->counter;

  const std::uint64_t epoch_bits = key_id_epoch_bits(key_id);
  FrameKeys* keys = keys_for_epoch_bits(mls, epoch_bits);
  if (keys == nullptr) return std::unexpected(E2eeError::unknown_epoch(epoch_bits));
  // Checked after the epoch lookup, so an oversized key id with unknown epoch bits reports
  // UnknownEpoch. Key id 0x80000 (context 8) is refused here.
  if (key_id > MAX_KEY_ID) return std::unexpected(E2eeError::invalid_key_id(key_id));

  const std::uint32_t sender_index = key_id_leaf_index(key_id);
  // A frame carrying the local member's own leaf index is refused as an unknown sender.
  if (sender_index == keys->own_index) return std::unexpected(E2eeError::unknown_sender(sender_index));
  const auto member = keys->members.find(sender_index);
  if (member == keys->members.end()) return std::unexpected(E2eeError::unknown_sender(sender_index));

  auto receiver = receiver_for(*keys, key_id);
  if (!receiver) return std::unexpected(receiver.error());

  const auto window = keys->replay.find(key_id);
  // With no window yet, this is the first frame for the key id; nothing is refused.
  if (window != keys->replay.end()) {
    if (const auto refused = window->second.check(ctr)) {
      return std::unexpected(E2eeError(SframeError::replay(*refused, key_id, ctr)));
    }
  }

  const auto header_bytes = protected_frame.first(header->length);
  const auto sealed = protected_frame.subspan(header->length);
  // Fewer than 16 bytes cannot hold the tag.
  if (sealed.size() < SFRAME_TAG_LENGTH) {
    return std::unexpected(E2eeError(SframeError::authentication()));
  }
  // The plaintext is the sealed part minus the 16-byte tag.
  std::vector<std::uint8_t> payload(sealed.size() - SFRAME_TAG_LENGTH);
  const SframeNonce nonce = sframe_nonce((*receiver)->salt.span(), ctr);
  // The associated data is `metadata` followed by the SFrame header bytes.
  if (auto r = (*receiver)->aead.open(nonce, metadata, header_bytes, sealed, payload.data()); !r) {
    return std::unexpected(E2eeError(r.error()));
  }

  // Marking only after a successful open keeps forged frames from moving the window.
  if (window != keys->replay.end()) {
    window->second.mark(ctr);
  } else {
    // The new window gets the keys' configured width and starts with this counter.
    keys->replay.try_emplace(key_id, keys->replay_window, ctr);
  }
  // The context id is the key id's bits above bit 15.
  return DecryptedFrame{member->second, std::move(payload), keys->epoch, ctr,
                        key_id_context(key_id), sender_index};
}

}  // namespace zandrel::e2ee
