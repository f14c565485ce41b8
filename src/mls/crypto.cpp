/*
 * Implements the library's primitives on OpenSSL: SHA-256, HMAC-SHA256, HKDF, AES-128-GCM, X25519
 * and Ed25519. Algorithm handles are fetched once per process. Each thread keeps one digest
 * context, one HMAC context and one cipher context, and every call on that thread re-initialises
 * the one it uses. Wrong key sizes, rejected keys and failed authentication come back as Crypto
 * errors, while OpenSSL failures on already-checked inputs abort the process. verify_all spreads
 * signature checks across threads through run_parallel.
 */
#include "mls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mls/parallel.h"

namespace mls {
namespace {

// Reached only when OpenSSL fails after the inputs were checked; it prints the failing step's name
// and aborts instead of returning an error.
[[noreturn]] void openssl_broken(const char* what) {
  std::fprintf(stderr, "mls: OpenSSL failure in %s\n", what);
  std::abort();
}

struct Algorithms {
  EVP_MD* sha256 = nullptr;
  EVP_CIPHER* aes128gcm = nullptr;

  Algorithms() {
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (sha256 == nullptr || aes128gcm == nullptr) {
      openssl_broken("algorithm fetch");
    }
  }
  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;
  ~Algorithms() {
    EVP_MD_free(sha256);
    EVP_CIPHER_free(aes128gcm);
  }
};

// A function-local static, so the fetch happens once, on first use, with thread-safe
// initialisation, and the handles live until exit.
const Algorithms& algorithms() {
  static const Algorithms fetched;
  return fetched;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// HMAC-SHA256 over two digest contexts: hashing the padded key ourselves avoids the
// generic MAC layer's per-call setup, which dominates for the short inputs of the key
// schedule and the ratchets.
constexpr std::size_t kBlock = 64;

// inner holds SHA-256 over the key XOR ipad followed by the data so far. outer is re-initialised
// in mac_final, and mac_init also uses it as scratch to hash long keys. opad is kept between init
// and final and wiped on destruction.
struct HmacCtx {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> inner{EVP_MD_CTX_new()};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> outer{EVP_MD_CTX_new()};
  std::uint8_t opad[kBlock] = {};
  HmacCtx() = default;
  HmacCtx(const HmacCtx&) = delete;
  HmacCtx& operator=(const HmacCtx&) = delete;
  ~HmacCtx() { OPENSSL_cleanse(opad, sizeof opad); }
};

// Contexts reused by every call on this thread; re-initialising is much cheaper than
// allocating.
struct ThreadContexts {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md{EVP_MD_CTX_new()};
  HmacCtx hmac;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> cipher{EVP_CIPHER_CTX_new()};

  ThreadContexts() {
    if (!md || !hmac.inner || !hmac.outer || !cipher) openssl_broken("context allocation");
  }
};

// thread_local gives each thread its own contexts, so concurrent calls on different threads never
// share OpenSSL state.
ThreadContexts& contexts() {
  thread_local ThreadContexts per_thread;
  return per_thread;
}

// Keys longer than the 64-byte block are first hashed to 32 bytes and zero-padded; shorter keys
// are zero-padded directly. For example, a 100-byte key becomes SHA-256(key) followed by 32 zeros,
// and ipad and opad are that block XOR 0x36 and 0x5c.
void mac_init(HmacCtx* mac, BytesView key) {
  const EVP_MD* sha = algorithms().sha256;
  std::uint8_t k0[kBlock] = {};
  if (key.size() > kBlock) {
    unsigned int written = 0;
    if (EVP_DigestInit_ex2(mac->outer.get(), sha, nullptr) != 1 ||
        EVP_DigestUpdate(mac->outer.get(), key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(mac->outer.get(), k0, &written) != 1) {
      openssl_broken("HMAC key hash");
    }
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), k0);
  }
  std::uint8_t ipad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x36);
    mac->opad[i] = static_cast<std::uint8_t>(k0[i] ^ 0x5c);
  }
  const bool ok = EVP_DigestInit_ex2(mac->inner.get(), sha, nullptr) == 1 &&
                  EVP_DigestUpdate(mac->inner.get(), ipad, kBlock) == 1;
  // The derived pads are wiped before any abort, so no key material is left on the stack.
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(ipad, sizeof ipad);
  if (!ok) openssl_broken("HMAC init");
}

void mac_update(HmacCtx* mac, BytesView data) {
  if (!data.empty() && EVP_DigestUpdate(mac->inner.get(), data.data(), data.size()) != 1) {
    openssl_broken("HMAC update");
  }
}

// Finishes the inner hash, then computes SHA-256 over opad followed by that hash; out must hold
// kHashLength bytes.
void mac_final(HmacCtx* mac, std::uint8_t* out) {
  std::uint8_t inner_hash[kHashLength];
  unsigned int written = 0;
  const bool ok = EVP_DigestFinal_ex(mac->inner.get(), inner_hash, &written) == 1 &&
                  EVP_DigestInit_ex2(mac->outer.get(), algorithms().sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(mac->outer.get(), mac->opad, kBlock) == 1 &&
                  EVP_DigestUpdate(mac->outer.get(), inner_hash, kHashLength) == 1 &&
                  EVP_DigestFinal_ex(mac->outer.get(), out, &written) == 1 &&
                  written == kHashLength;
  OPENSSL_cleanse(inner_hash, sizeof inner_hash);
  if (!ok) openssl_broken("HMAC final");
}

Error invalid_key() { return Error(ErrorKind::Crypto, "Invalid key."); }
Error decryption_failed() { return Error(ErrorKind::Crypto, "Decryption failed."); }

// OpenSSL's update calls take int lengths, so larger inputs are refused before any cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

PkeyPtr raw_private(const char* type, BytesView key) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key_ex(nullptr, type, nullptr, key.data(),
                                                 key.size()));
}

PkeyPtr raw_public(const char* type, BytesView key) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key_ex(nullptr, type, nullptr, key.data(),
                                                key.size()));
}

// A key pair from both halves; the derivation only uses the private scalar.
PkeyPtr x25519_key_pair(BytesView private_key, BytesView public_key) {
  struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  };
  // The import context is created once per thread and reset by fromdata_init on each call. A null
  // result means the pair was rejected, and the caller reports invalid_key.
  thread_local std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!ctx) openssl_broken("X25519 import context");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<std::uint8_t*>(private_key.data()),
                                        private_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(public_key.data()),
                                        public_key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// Derives the raw public half of a raw private key of exactly length bytes. A wrong size, a key
// OpenSSL rejects or a short output all give invalid_key.
Result<Bytes> raw_public_of(const char* type, BytesView private_key, std::size_t length) {
  if (private_key.size() != length) return std::unexpected(invalid_key());
  PkeyPtr key = raw_private(type, private_key);
  if (!key) return std::unexpected(invalid_key());
  Bytes out(length);
  std::size_t written = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &written) != 1 || written != length) {
    return std::unexpected(invalid_key());
  }
  return out;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// Unlike the free function sha256, this incremental hasher owns its context, so several can be in
// progress on one thread.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), algorithms().sha256, nullptr) != 1) {
    openssl_broken("SHA-256 init");
  }
}

Sha256& Sha256::update(BytesView data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    openssl_broken("SHA-256 update");
  }
  return *this;
}

Bytes Sha256::finish() {
  Bytes out(kHashLength);
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &written) != 1 || written != kHashLength) {
    openssl_broken("SHA-256 final");
  }
  return out;
}

// Reuses the thread's digest context instead of allocating one per call.
Bytes sha256(BytesView data) {
  EVP_MD_CTX* md = contexts().md.get();
  Bytes out(kHashLength);
  unsigned int written = 0;
  if (EVP_DigestInit_ex2(md, algorithms().sha256, nullptr) != 1 ||
      (!data.empty() && EVP_DigestUpdate(md, data.data(), data.size()) != 1) ||
      EVP_DigestFinal_ex(md, out.data(), &written) != 1 || written != kHashLength) {
    openssl_broken("SHA-256");
  }
  return out;
}

Bytes hmac_sha256(BytesView key, BytesView data) {
  HmacCtx* mac = &contexts().hmac;
  Bytes out(kHashLength);
  mac_init(mac, key);
  mac_update(mac, data);
  mac_final(mac, out.data());
  return out;
}

bool equal_constant_time(BytesView a, BytesView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes hkdf_extract(BytesView salt, BytesView ikm) { return hkdf_extract(salt, {ikm}); }

// An empty salt is replaced by kHashLength zero bytes. The ikm parts are fed in order, which gives
// the same PRK as extracting over their concatenation.
SecretBytes hkdf_extract(BytesView salt, std::initializer_list<BytesView> ikm_parts) {
  static const std::uint8_t zeros[kHashLength] = {};
  HmacCtx* mac = &contexts().hmac;
  SecretBytes prk(kHashLength);
  mac_init(mac, salt.empty() ? BytesView(zeros) : salt);
  for (BytesView part : ikm_parts) mac_update(mac, part);
  mac_final(mac, prk.data());
  return prk;
}

// Builds T(i) = HMAC(prk, T(i-1) || info || i), with T(0) empty, and copies blocks into out until
// length bytes are filled. For length 40, the first block supplies 32 bytes and the second
// supplies 8. The 255-block cap keeps the one-byte counter from wrapping before the loop ends.
Result<SecretBytes> hkdf_expand(BytesView prk, BytesView info, std::size_t length) {
  if (length > 255 * kHashLength) {
    return std::unexpected(Error(ErrorKind::Crypto, "HKDF output length too large."));
  }
  HmacCtx* mac = &contexts().hmac;
  SecretBytes out(length);
  std::uint8_t block[kHashLength];
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    mac_init(mac, prk);
    if (counter > 1) mac_update(mac, block);
    mac_update(mac, info);
    mac_update(mac, BytesView(&counter, 1));
    mac_final(mac, block);
    const std::size_t take = std::min(kHashLength, length - done);
    std::copy_n(block, take, out.data() + done);
    done += take;
  }
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

// Returns the ciphertext followed by the kAeadTagLength-byte tag, so out is the plaintext size
// plus the tag. Wrong key or nonce sizes give invalid_key, and lengths that do not fit an int are
// refused before the casts.
Result<Bytes> aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) {
  if (key.size() != kAeadKeyLength || nonce.size() != kAeadNonceLength) {
    return std::unexpected(invalid_key());
  }
  if (!fits_int(aad.size()) || !fits_int(plaintext.size() + kAeadTagLength)) {
    return std::unexpected(Error(ErrorKind::Crypto, "AEAD input too large."));
  }
  EVP_CIPHER_CTX* c = contexts().cipher.get();
  Bytes out(plaintext.size() + kAeadTagLength);
  int n = 0;
  int body = 0;
  // AAD is passed with a null output pointer. GCM writes nothing at final, so out.data() + body
  // stays inside the buffer.
  if (EVP_EncryptInit_ex2(c, algorithms().aes128gcm, key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(c, out.data(), &body, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out.data() + body, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagLength),
                          out.data() + plaintext.size()) != 1) {
    openssl_broken("AES-GCM seal");
  }
  return out;
}

// The last kAeadTagLength bytes are the tag and the rest is the body; input shorter than the tag
// gives decryption_failed.
Result<SecretBytes> aead_open(BytesView key, BytesView nonce, BytesView aad,
                              BytesView ciphertext) {
  if (key.size() != kAeadKeyLength || nonce.size() != kAeadNonceLength) {
    return std::unexpected(invalid_key());
  }
  if (ciphertext.size() < kAeadTagLength || !fits_int(ciphertext.size()) ||
      !fits_int(aad.size())) {
    return std::unexpected(decryption_failed());
  }
  const std::size_t body_size = ciphertext.size() - kAeadTagLength;
  EVP_CIPHER_CTX* c = contexts().cipher.get();
  SecretBytes out(body_size);
  // OpenSSL reads the expected tag from a non-const pointer; hand it a copy.
  std::uint8_t tag[kAeadTagLength];
  std::copy_n(ciphertext.data() + body_size, kAeadTagLength, tag);
  int n = 0;
  int body = 0;
  if (EVP_DecryptInit_ex2(c, algorithms().aes128gcm, key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (body_size > 0 && EVP_DecryptUpdate(c, out.data(), &body, ciphertext.data(),
                                          static_cast<int>(body_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagLength), tag) != 1) {
    openssl_broken("AES-GCM open");
  }
  // The tag is set before final, and final is where GCM compares it. On a mismatch the decrypted
  // body is dropped and only decryption_failed is returned.
  std::uint8_t final_block[16];
  if (EVP_DecryptFinal_ex(c, final_block, &n) != 1) {
    return std::unexpected(decryption_failed());
  }
  return out;
}

Result<Bytes> x25519_public_key(BytesView private_key) {
  return raw_public_of("X25519", private_key, kKemKeyLength);
}

// own_public_key may be empty, in which case the key is built from the private scalar alone; a
// non-empty one must be kKemKeyLength bytes.
Result<SecretBytes> x25519_shared(BytesView private_key, BytesView peer_public_key,
                                  BytesView own_public_key) {
  if (private_key.size() != kKemKeyLength || peer_public_key.size() != kKemKeyLength ||
      (!own_public_key.empty() && own_public_key.size() != kKemKeyLength)) {
    return std::unexpected(invalid_key());
  }
  PkeyPtr own = own_public_key.empty() ? raw_private("X25519", private_key)
                                       : x25519_key_pair(private_key, own_public_key);
  PkeyPtr peer = raw_public("X25519", peer_public_key);
  if (!own || !peer) return std::unexpected(invalid_key());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx) openssl_broken("X25519 context");
  SecretBytes shared(kKemKeyLength);
  std::size_t written = shared.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &written) != 1 || written != kKemKeyLength) {
    return std::unexpected(invalid_key());
  }
  // An all-zero shared secret, which a small-order peer key yields, is refused; the OR runs over
  // every byte without stopping early.
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < shared.size(); ++i) any |= shared[i];
  if (any == 0) return std::unexpected(invalid_key());
  return shared;
}

// The Ed25519 private key is the random seed itself; a failure of random.fill is passed back
// unchanged.
Result<SignatureKeyPair> generate_signature_key_pair(Random& random) {
  SecretBytes seed(kSignatureKeyLength);
  if (auto filled = random.fill(seed.span()); !filled) return std::unexpected(filled.error());
  auto pub = signature_public_key(seed.span());
  if (!pub) return std::unexpected(pub.error());
  return SignatureKeyPair{std::move(seed), std::move(*pub)};
}

Result<Bytes> signature_public_key(BytesView private_key) {
  return raw_public_of("ED25519", private_key, kSignatureKeyLength);
}

// Ed25519 signs the whole message in one pass with no separate digest, so the digest arguments are
// null. The context is allocated per call rather than taken from the thread's set.
Result<Bytes> sign(BytesView private_key, BytesView message) {
  if (private_key.size() != kSignatureKeyLength) return std::unexpected(invalid_key());
  PkeyPtr key = raw_private("ED25519", private_key);
  if (!key) return std::unexpected(invalid_key());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md) openssl_broken("Ed25519 context");
  Bytes signature(kSignatureLength);
  std::size_t written = signature.size();
  if (EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(md.get(), signature.data(), &written, message.data(), message.size()) != 1 ||
      written != kSignatureLength) {
    return std::unexpected(Error(ErrorKind::Crypto, "Signature generation failed."));
  }
  return signature;
}

// Any wrong size, unparsable key or bad signature yields false; callers cannot tell these cases
// apart.
bool verify(BytesView public_key, BytesView message, BytesView signature) {
  if (public_key.size() != kSignatureKeyLength || signature.size() != kSignatureLength) {
    return false;
  }
  PkeyPtr key = raw_public("ED25519", public_key);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md) openssl_broken("Ed25519 context");
  return EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                 nullptr) == 1 &&
         EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::optional<std::size_t> verify_all(std::span<const SignatureCheck> checks,
                                      unsigned max_threads) {
  // Below this many checks per thread, starting threads costs more than it saves.
  constexpr std::size_t kChecksPerThread = 32;
  // Uses one byte per check instead of vector<bool>, so workers writing neighbouring results touch
  // separate bytes and do not race.
  std::vector<std::uint8_t> ok(checks.size(), 0);
  run_parallel(checks.size(), kChecksPerThread, max_threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ok[i] = verify(checks[i].public_key, checks[i].message, checks[i].signature) ? 1 : 0;
    }
  });
  // The scan after run_parallel returns the lowest failing index. An empty span, or one where
  // every check passes, gives nullopt.
  for (std::size_t i = 0; i < ok.size(); ++i) {
    if (!ok[i]) return i;
  }
  return std::nullopt;
}

}  // namespace mls
