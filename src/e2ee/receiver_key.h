#pragma once
// What the local member needs to open frames of one key id in one epoch.

#include <cstdint>

#include "common/secret_bytes.h"
#include "e2ee/sframe_cipher.h"

namespace zandrel::e2ee {

struct ReceiverKey {
  SecretBytes key;   // 16 bytes
  SecretBytes salt;  // 12 bytes
  std::uint64_t key_id = 0;
  std::uint16_t cipher_suite = SFRAME_CIPHER_SUITE;
  SframeAead aead;  // keyed with `key` for opening
};

}  // namespace zandrel::e2ee
