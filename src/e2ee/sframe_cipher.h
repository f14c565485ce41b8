#pragma once
// The SFrame cipher suite AES_128_GCM_SHA256_128: key and salt derivation per key id and
// the AEAD. An SframeAead holds one OpenSSL context keyed once; each frame only sets its
// nonce, so sealing and opening create no context and allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "common/secret_bytes.h"
#include "e2ee/sframe_error.h"

struct evp_cipher_ctx_st;

namespace zandrel::e2ee {

inline constexpr std::uint16_t SFRAME_CIPHER_SUITE = 0x0004;
inline constexpr std::size_t SFRAME_KEY_LENGTH = 16;
inline constexpr std::size_t SFRAME_SALT_LENGTH = 12;
inline constexpr std::size_t SFRAME_NONCE_LENGTH = 12;
inline constexpr std::size_t SFRAME_TAG_LENGTH = 16;

using SframeNonce = std::array<std::uint8_t, SFRAME_NONCE_LENGTH>;

struct SframeKeyMaterial {
  SecretBytes key;   // 16 bytes
  SecretBytes salt;  // 12 bytes
};

// HKDF-SHA256 with an empty salt over `base_key`, expanded with the key and salt labels
// that name `key_id` and the cipher suite.
[[nodiscard]] std::expected<SframeKeyMaterial, SframeError> derive_sframe_key(
    std::span<const std::uint8_t> base_key, std::uint64_t key_id);

// salt XOR the counter as 12 bytes big-endian. `salt` must hold 12 bytes.
[[nodiscard]] SframeNonce sframe_nonce(std::span<const std::uint8_t> salt, std::uint64_t counter);

class SframeAead {
 public:
  enum class Direction : std::uint8_t { Seal, Open };

  // Keys a context for one direction; `key` must hold 16 bytes.
  [[nodiscard]] static std::expected<SframeAead, SframeError> create(
      std::span<const std::uint8_t> key, Direction direction);

  SframeAead(SframeAead&&) noexcept = default;
  SframeAead& operator=(SframeAead&&) noexcept = default;
  ~SframeAead();

  // Encrypts `plaintext` to `out` (plaintext.size() bytes) and writes the tag right after
  // it; the associated data is `aad_first` followed by `aad_second`. `out` may equal
  // plaintext.data().
  [[nodiscard]] std::expected<void, SframeError> seal(const SframeNonce& nonce,
                                                      std::span<const std::uint8_t> aad_first,
                                                      std::span<const std::uint8_t> aad_second,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::uint8_t* out);

  // Checks the tag at the end of `sealed` and decrypts the rest to `out`
  // (sealed.size() - 16 bytes). On failure `out` holds no usable bytes.
  [[nodiscard]] std::expected<void, SframeError> open(const SframeNonce& nonce,
                                                      std::span<const std::uint8_t> aad_first,
                                                      std::span<const std::uint8_t> aad_second,
                                                      std::span<const std::uint8_t> sealed,
                                                      std::uint8_t* out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  explicit SframeAead(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace zandrel::e2ee
