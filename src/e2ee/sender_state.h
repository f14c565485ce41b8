#pragma once
// What the local member needs to send under one key id in one epoch: the derived key and
// salt, the keyed cipher context and the frame counter.

#include <cstdint>

#include "common/secret_bytes.h"
#include "e2ee/sframe_cipher.h"

namespace zandrel::e2ee {

struct SenderState {
  SecretBytes key;   // 16 bytes
  SecretBytes salt;  // 12 bytes
  std::uint64_t key_id = 0;
  std::uint16_t cipher_suite = SFRAME_CIPHER_SUITE;
  std::uint64_t counter = 0;  // CTR of the next frame
  std::uint64_t max_counter = UINT64_MAX;
  bool exhausted = false;  // the frame with CTR = max_counter has gone out
  SframeAead aead;         // keyed with `key` for sealing
};

}  // namespace zandrel::e2ee
