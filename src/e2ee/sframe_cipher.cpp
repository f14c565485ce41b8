/*
 * Derives the SFrame key and salt from a base key with HKDF-SHA256, builds per-frame nonces, and
 * seals or opens frames with AES-128-GCM through OpenSSL. derive_sframe_key runs hkdf_sha256 once
 * per label, with the key id and cipher suite in the info. SframeAead::create keys a cipher
 * context once for one direction. Each seal or open then supplies only the nonce from
 * sframe_nonce, two pieces of associated data and the frame body. Sealed output is the ciphertext
 * followed by the tag.
 */
#include "e2ee/sframe_cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "common/byte_order.h"

namespace zandrel::e2ee {
namespace {

// Fetched once; OpenSSL keeps them for the life of the process.
const EVP_CIPHER* aes_128_gcm() {
  // A failed fetch is cached as null too, so later calls keep reporting the algorithm as
  // unavailable instead of fetching again.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// This deleter lets unique_ptr free the KDF context on every return path.
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

constexpr std::string_view KEY_LABEL = "SFrame 1.0 Secret key ";
constexpr std::string_view SALT_LABEL = "SFrame 1.0 Secret salt ";

std::expected<void, SframeError> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                             std::string_view label, std::uint64_t key_id,
                                             std::span<std::uint8_t> out) {
  if (hkdf() == nullptr) return std::unexpected(SframeError::key_derivation("HKDF unavailable"));
  // label || key id (8 bytes) || cipher suite (2 bytes)
  std::array<std::uint8_t, 64> info{};
  std::memcpy(info.data(), label.data(), label.size());
  // For the key label (22 bytes) and key id 5, info is the label, then 00 00 00 00 00 00 00 05,
  // then the suite in two bytes, 32 bytes in all; the salt label makes 33.
  store_be64(info.data() + label.size(), key_id);
  store_be16(info.data() + label.size() + 8, SFRAME_CIPHER_SUITE);
  const std::size_t info_len = label.size() + 10;

  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) return std::unexpected(SframeError::key_derivation("HKDF context"));
  // This is a writable array because OpenSSL's parameter constructor takes a non-const char
  // pointer; the length 0 tells it to measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info_len),
      OSSL_PARAM_construct_end(),
  };
  // The output length is out.size(), so the key and salt spans decide how many bytes are derived.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(SframeError::key_derivation("HKDF"));
  }
  return {};
}

}  // namespace

std::expected<SframeKeyMaterial, SframeError> derive_sframe_key(
    std::span<const std::uint8_t> base_key, std::uint64_t key_id) {
  // If either derivation fails, m and any bytes already derived into it are released on return.
  SframeKeyMaterial m{SecretBytes(SFRAME_KEY_LENGTH), SecretBytes(SFRAME_SALT_LENGTH)};
  if (auto r = hkdf_sha256(base_key, KEY_LABEL, key_id, m.key.span()); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = hkdf_sha256(base_key, SALT_LABEL, key_id, m.salt.span()); !r) {
    return std::unexpected(r.error());
  }
  return m;
}

SframeNonce sframe_nonce(std::span<const std::uint8_t> salt, std::uint64_t counter) {
  SframeNonce nonce;
  // The salt must hold at least SFRAME_NONCE_LENGTH bytes.
  std::memcpy(nonce.data(), salt.data(), SFRAME_NONCE_LENGTH);
  for (std::size_t i = 0; i < 8; ++i) {
    // The counter is XORed big-endian into the last 8 bytes: counter 0x0102 flips the last byte by
    // 0x02 and the one before it by 0x01.
    nonce[SFRAME_NONCE_LENGTH - 1 - i] ^= static_cast<std::uint8_t>(counter >> (8 * i));
  }
  return nonce;
}

void SframeAead::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

SframeAead::~SframeAead() = default;

std::expected<SframeAead, SframeError> SframeAead::create(std::span<const std::uint8_t> key,
                                                          Direction direction) {
  // Keying the context belongs to deriving the key id's state, so its failures are
  // derivation failures in either direction.
  const auto fail = [](const char* what) {
    return std::unexpected(SframeError::key_derivation(what));
  };
  if (aes_128_gcm() == nullptr) return fail("AES-128-GCM unavailable");
  if (key.size() != SFRAME_KEY_LENGTH) return fail("key length");
  SframeAead aead(EVP_CIPHER_CTX_new());
  if (!aead.ctx_) return fail("cipher context");
  const int enc = direction == Direction::Seal ? 1 : 0;
  // No IV is given here because each seal or open supplies its own nonce, so the key is set up
  // once per context.
  if (EVP_CipherInit_ex2(aead.ctx_.get(), aes_128_gcm(), key.data(), nullptr, enc, nullptr) != 1) {
    return fail("cipher init");
  }
  return aead;
}

std::expected<void, SframeError> SframeAead::seal(const SframeNonce& nonce,
                                                  std::span<const std::uint8_t> aad_first,
                                                  std::span<const std::uint8_t> aad_second,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  // OpenSSL takes int lengths, so longer inputs are refused before any cast.
  if (plaintext.size() > INT_MAX || aad_first.size() > INT_MAX || aad_second.size() > INT_MAX) {
    return std::unexpected(SframeError::seal("input too long"));
  }
  int len = 0;
  // A null cipher and key reuse the keyed context and only reset the IV for this frame.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return std::unexpected(SframeError::seal("nonce"));
  }
  // Associated data goes in with a null output buffer, so it is authenticated but not written.
  if ((!aad_first.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad_first.data(), static_cast<int>(aad_first.size())) != 1) ||
      (!aad_second.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad_second.data(), static_cast<int>(aad_second.size())) != 1)) {
    return std::unexpected(SframeError::seal("associated data"));
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(SframeError::seal("encrypt"));
  }
  // out must have room for the ciphertext plus the tag, which is written directly after it; GCM's
  // final step writes no bytes.
  if (EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(SFRAME_TAG_LENGTH),
                          out + plaintext.size()) != 1) {
    return std::unexpected(SframeError::seal("tag"));
  }
  return {};
}

std::expected<void, SframeError> SframeAead::open(const SframeNonce& nonce,
                                                  std::span<const std::uint8_t> aad_first,
                                                  std::span<const std::uint8_t> aad_second,
                                                  std::span<const std::uint8_t> sealed,
                                                  std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ctx_.get();
  if (sealed.size() < SFRAME_TAG_LENGTH || sealed.size() > INT_MAX ||
      aad_first.size() > INT_MAX || aad_second.size() > INT_MAX) {
    // Input that is too short or oversized reports the same authentication error as a bad tag.
    return std::unexpected(SframeError::authentication());
  }
  const std::size_t ct_len = sealed.size() - SFRAME_TAG_LENGTH;
  // OpenSSL copies the expected tag; it does not write through this pointer.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + ct_len);
  int len = 0;
  // The expected tag is set before any data, and the final step below compares the computed tag
  // against it.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(SFRAME_TAG_LENGTH), tag) != 1) {
    return std::unexpected(SframeError::authentication());
  }
  if ((!aad_first.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, aad_first.data(), static_cast<int>(aad_first.size())) != 1) ||
      (!aad_second.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, aad_second.data(), static_cast<int>(aad_second.size())) != 1)) {
    return std::unexpected(SframeError::authentication());
  }
  if (ct_len != 0 &&
      EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(ct_len)) != 1) {
    return std::unexpected(SframeError::authentication());
  }
  // On failure, out may already hold decrypted bytes, and only a success result makes them usable.
  if (EVP_DecryptFinal_ex(ctx, out + ct_len, &len) != 1) {
    return std::unexpected(SframeError::authentication());
  }
  return {};
}

}  // namespace zandrel::e2ee
