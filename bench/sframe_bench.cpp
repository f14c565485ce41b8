// Frame protection against raw OpenSSL AES-128-GCM on the same bytes: the difference is
// what the frame layer (header, key lookup, counters, replay window, output buffer) costs.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2ee/frame_decryption.h"
#include "e2ee/frame_encryption.h"
#include "e2ee/key_id.h"
#include "e2ee/mls_session.h"

namespace {

using namespace zandrel;
using namespace zandrel::e2ee;
using Bytes = std::vector<std::uint8_t>;

// Used by every benchmark here as the frame metadata and copied into the raw AEAD's associated
// data, so both paths authenticate the same bytes.
const Bytes METADATA = {'C', 1, 0, 0, 0, 7, 0, 9, 0, 0, 0x03, 0xC0};

// Builds a session whose current keys come from a base key filled with 0, 1, 2, … and a two-member
// map; `own` is passed through to assemble_frame_keys.
MlsSession session(std::uint32_t own) {
  MemberMap members{{0, {'1', '0'}}, {1, {'1', '1'}}};
  SecretBytes base(BASE_KEY_LENGTH);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i);
  MlsSession s;
  s.current_keys = std::move(*assemble_frame_keys(std::move(base), members, 5, own));
  return s;
}

// Deterministic filler: byte i is i * 13 cut to eight bits, so i = 20 gives 260, which is stored
// as 4.
Bytes payload_of(std::size_t size) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 13);
  return p;
}

// Lets unique_ptr free an OpenSSL cipher context when it leaves scope.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Returns an AES-128-GCM context with a fixed key and no nonce yet; seal picks encryption (1) or
// decryption (0), and callers supply the nonce for each operation.
Ctx keyed(bool seal) {
  static const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Ctx ctx(EVP_CIPHER_CTX_new());
  // A benchmark cannot go on without a context, so a failed init ends the process.
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_gcm(), key, nullptr, seal ? 1 : 0, nullptr) != 1) {
    std::abort();
  }
  return ctx;
}

// The AEAD alone: set the nonce, associated data (metadata and a 2-byte header), the
// payload into a buffer allocated once, the tag.
void BM_RawSeal(benchmark::State& state) {
  const Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  // The associated data is the 12 metadata bytes followed by the two header bytes, 14 bytes in
  // all.
  Bytes aad = METADATA;
  aad.insert(aad.end(), {0x80, 0x51});
  Bytes out(payload.size() + 16);
  std::uint8_t nonce[12] = {};
  Ctx ctx = keyed(true);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Only the last nonce byte changes from one iteration to the next.
    nonce[11] = static_cast<std::uint8_t>(++n);
    int len = 0;
    // With a null cipher and key the context keeps its key schedule, so this call only restarts it
    // with the new nonce.
    EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr);
    // A null output buffer makes this update take associated data rather than plaintext.
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, payload.data(), static_cast<int>(payload.size()));
    // For GCM the final call writes no bytes, so the tag is fetched separately right after it.
    EVP_EncryptFinal_ex(ctx.get(), out.data() + payload.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_RawOpen(benchmark::State& state) {
  const Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  Bytes aad = METADATA;
  aad.insert(aad.end(), {0x80, 0x51});
  std::uint8_t nonce[12] = {};
  // Sealed once before timing with the same nonce the loop uses, so every iteration opens the same
  // ciphertext.
  Bytes sealed(payload.size() + 16);
  {
    Ctx s = keyed(true);
    int len = 0;
    EVP_EncryptInit_ex2(s.get(), nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(s.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(s.get(), sealed.data(), &len, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(s.get(), sealed.data() + payload.size(), &len);
    EVP_CIPHER_CTX_ctrl(s.get(), EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + payload.size());
  }
  Bytes out(payload.size());
  Ctx ctx = keyed(false);
  for (auto _ : state) {
    int len = 0;
    EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, nonce, nullptr);
    // The expected tag must be set before the final call, which checks it.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + payload.size());
    EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(payload.size()));
    // A tag mismatch makes the final call fail, which would mean the timed work was not a valid
    // open.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + payload.size(), &len) != 1) std::abort();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_EncryptFrame(benchmark::State& state) {
  const Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  MlsSession tx = session(1);
  // The first frame derives the context's key; the loop measures the frames after it.
  if (!encrypt_frame(tx, 0, payload, METADATA)) std::abort();
  for (auto _ : state) {
    // Each call builds a new frame from the same payload; keeping the result visible stops the
    // call from being optimised away.
    auto frame = encrypt_frame(tx, 0, payload, METADATA);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_DecryptFrame(benchmark::State& state) {
  const Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
  MlsSession tx = session(1);
  MlsSession rx = session(0);
  // The first frame is discarded, so the frame being measured is the second one sealed.
  if (!encrypt_frame(tx, 0, payload, METADATA)) std::abort();
  const Bytes frame = *encrypt_frame(tx, 0, payload, METADATA);  // CTR 1
  // Opening the frame once creates the receiver's replay-window entry for this key id, which the
  // next lines look up; without that entry, at would throw.
  if (!decrypt_frame(rx, frame, METADATA)) std::abort();
  const std::uint64_t key_id = make_key_id(0, 1, 5);
  ReplayWindow& window = rx.current_keys->replay.at(key_id);
  for (auto _ : state) {
    // Forget CTR 1 so the same frame opens again; the window stays in place.
    window = ReplayWindow(REPLAY_WINDOW, 0);
    auto opened = decrypt_frame(rx, frame, METADATA);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

}  // namespace

// Each benchmark runs at 100 bytes and at 1 << 20 = 1 048 576 bytes, with the raw and frame-layer
// versions side by side.
BENCHMARK(BM_RawSeal)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_EncryptFrame)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_RawOpen)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_DecryptFrame)->Arg(100)->Arg(1 << 20);
