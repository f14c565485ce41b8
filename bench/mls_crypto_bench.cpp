// Per-message costs of the MLS crypto: HPKE of a path or group secret, and deriving a far
// generation from a fresh secret-tree ratchet. The single Ed25519 check and HPKE seal are
// the floors of joining (one check per leaf) and of a path to a blank tree (one seal per
// member of the resolutions).

#include <benchmark/benchmark.h>

#include "mls/hpke.h"
#include "mls/secret_tree.h"

namespace {

void BM_HpkeSealOpen32(benchmark::State& state) {
  mls::DeterministicRandom random(1);
  auto recipient = mls::generate_hpke_key_pair(random);
  const mls::Bytes secret(32, 0x42), info(40, 1);
  for (auto _ : state) {
    auto sealed = mls::hpke_seal(recipient->public_key, info, {}, secret, random);
    auto opened = mls::hpke_open(sealed->kem_output, recipient->private_key.span(), info, {},
                                 sealed->ciphertext, recipient->public_key);
    benchmark::DoNotOptimize(opened->data());
  }
}
BENCHMARK(BM_HpkeSealOpen32);

void BM_HpkeSeal32(benchmark::State& state) {
  mls::DeterministicRandom random(1);
  auto recipient = mls::generate_hpke_key_pair(random);
  const mls::Bytes secret(32, 0x42), info(40, 1);
  for (auto _ : state) {
    auto sealed = mls::hpke_seal(recipient->public_key, info, {}, secret, random);
    benchmark::DoNotOptimize(sealed->ciphertext.data());
  }
}
BENCHMARK(BM_HpkeSeal32);

void BM_Ed25519Verify(benchmark::State& state) {
  mls::DeterministicRandom random(1);
  auto signer = mls::generate_signature_key_pair(random);
  const mls::Bytes message(200, 7);  // about a leaf node's signed content
  const mls::Bytes signature = *mls::sign(signer->private_key.span(), message);
  for (auto _ : state) {
    const bool ok = mls::verify(signer->public_key, message, signature);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_SecretTreeGeneration1000(benchmark::State& state) {
  const auto n_leaves = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    mls::SecretTree tree(zandrel::SecretBytes(mls::Bytes(32, 7)), n_leaves);
    auto key = tree.key_for(n_leaves - 1, mls::RatchetType::application, 1000);
    benchmark::DoNotOptimize(key->key.data());
  }
}
BENCHMARK(BM_SecretTreeGeneration1000)->Arg(2)->Arg(1024);

}  // namespace
