#pragma once
// The cipher suite's primitives on OpenSSL 3: SHA-256, HMAC-SHA256, HKDF-SHA256,
// AES-128-GCM, X25519 and Ed25519. Algorithm objects are fetched once per process and
// contexts are reused per thread, so a call allocates only its result.
//
// Functions that cannot fail on valid lengths return their value directly; an internal
// OpenSSL failure there (out of memory) aborts rather than returning garbage. Functions
// that take keys or ciphertexts from outside return Result.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/secret_bytes.h"
#include "mls/error.h"
#include "mls/random.h"

struct evp_md_ctx_st;

namespace mls {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;
using zandrel::SecretBytes;

inline constexpr std::size_t kHashLength = 32;         // SHA-256 output, also Nh of the KDF
inline constexpr std::size_t kAeadKeyLength = 16;      // AES-128
inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;
inline constexpr std::size_t kKemKeyLength = 32;       // X25519 private and public keys
inline constexpr std::size_t kSignatureKeyLength = 32; // Ed25519 seed and public key
inline constexpr std::size_t kSignatureLength = 64;

Bytes sha256(BytesView data);
// Incremental SHA-256 for inputs assembled from parts.
class Sha256 {
 public:
  Sha256();
  Sha256& update(BytesView data);
  // The digest; the object must not be updated afterwards.
  Bytes finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

Bytes hmac_sha256(BytesView key, BytesView data);
// Constant-time equality, for MACs and tags.
bool equal_constant_time(BytesView a, BytesView b);

// RFC 5869 with SHA-256. An empty salt means HashLen zero bytes.
SecretBytes hkdf_extract(BytesView salt, BytesView ikm);
// The same with the input key material given as consecutive parts, none of them copied.
SecretBytes hkdf_extract(BytesView salt, std::initializer_list<BytesView> ikm_parts);
// Fails only for a length above 255 * HashLen.
Result<SecretBytes> hkdf_expand(BytesView prk, BytesView info, std::size_t length);

// AES-128-GCM; the ciphertext carries the 16-byte tag at its end.
Result<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext);
Result<SecretBytes> aead_open(BytesView key, BytesView nonce, BytesView aad,
                              BytesView ciphertext);

// X25519. `x25519_shared` refuses malformed keys and an all-zero shared secret (a
// low-order peer key). Passing the own public key, when the caller has it, saves the
// scalar multiplication OpenSSL otherwise spends recomputing it.
Result<Bytes> x25519_public_key(BytesView private_key);
Result<SecretBytes> x25519_shared(BytesView private_key, BytesView peer_public_key,
                                  BytesView own_public_key = {});

// Ed25519, the private key being the 32-byte seed.
struct SignatureKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};
Result<SignatureKeyPair> generate_signature_key_pair(Random& random);
Result<Bytes> signature_public_key(BytesView private_key);
Result<Bytes> sign(BytesView private_key, BytesView message);
// False for any malformed key or signature as well as for a wrong one.
bool verify(BytesView public_key, BytesView message, BytesView signature);

struct SignatureCheck {
  BytesView public_key;
  BytesView message;
  BytesView signature;
};
// Verifies a batch (a whole tree's leaves on join). Large batches are spread over up to
// `max_threads` short-lived worker threads (0: one per hardware thread); the calling
// thread waits for them. Returns the index of the first check that fails, if any.
std::optional<std::size_t> verify_all(std::span<const SignatureCheck> checks,
                                      unsigned max_threads = 0);

}  // namespace mls
