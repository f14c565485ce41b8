// Group operations at 2, 64, 1024 and 4096 members: an add commit with its Welcome,
// processing it at another member, joining from the Welcome, a remove commit and
// processing it. Nothing is merged, so every iteration starts from the same epoch.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "mls/crypto_labeled.h"
#include "mls/group.h"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

struct Participant {
  explicit Participant(std::uint64_t seed) : random(seed) {
    auto pair = *mls::generate_signature_key_pair(random);
    sig_priv = std::move(pair.private_key);
    sig_pub = pair.public_key;
  }
  mls::LeafNode leaf_template() const {
    mls::LeafNode leaf;
    leaf.credential = mls::Credential::basic({'u'});
    leaf.signature_key = sig_pub;
    leaf.capabilities.versions = {1};
    leaf.capabilities.cipher_suites = {1, 2, 3};
    leaf.capabilities.credentials = {1};
    leaf.lifetime = {kNow - 3600, kNow + 7'257'600};
    return leaf;
  }
  mls::SigningIdentity identity() const {
    return {mls::Credential::basic({'u'}), sig_pub, sig_priv.clone()};
  }
  mls::KeyPackage key_package() {
    auto init = *mls::generate_hpke_key_pair(random);
    auto enc = *mls::generate_hpke_key_pair(random);
    mls::KeyPackage kp;
    kp.init_key = init.public_key;
    kp.leaf_node = leaf_template();
    kp.leaf_node.encryption_key = enc.public_key;
    kp.leaf_node.signature = *mls::sign_with_label(sig_priv.span(), "LeafNodeTBS",
                                                   mls::leaf_node_tbs(kp.leaf_node, {}, 0));
    kp.signature = *mls::sign_with_label(sig_priv.span(), "KeyPackageTBS", mls::key_package_tbs(kp));
    ref = mls::make_key_package_ref(*mls::encode(kp));
    init_priv = std::move(init.private_key);
    enc_priv = std::move(enc.private_key);
    stored = kp;
    return kp;
  }
  mls::KeyPackageLookup lookup() {
    return [this](mls::BytesView r) -> std::optional<mls::KeyPackageSecrets> {
      if (mls::Bytes(r.begin(), r.end()) != ref) return std::nullopt;
      return mls::KeyPackageSecrets{&stored, init_priv.span(), enc_priv.span()};
    };
  }

  mls::DeterministicRandom random;
  mls::SecretBytes sig_priv;
  mls::Bytes sig_pub;
  mls::KeyPackage stored;
  mls::Bytes ref;
  mls::SecretBytes init_priv, enc_priv;
};

// A group of n members built with one commit; member 1 joined from its Welcome.
struct World {
  std::unique_ptr<Participant> founder = std::make_unique<Participant>(1);
  std::unique_ptr<Participant> second = std::make_unique<Participant>(2);
  std::unique_ptr<Participant> newcomer = std::make_unique<Participant>(3);
  std::optional<mls::Group> a, b;
  mls::KeyPackage newcomer_kp;

  explicit World(std::uint32_t n) {
    a.emplace(*mls::Group::create({'b', 'e', 'n', 'c', 'h'}, founder->leaf_template(),
                                  founder->identity(), {}, {}, founder->random));
    std::vector<mls::KeyPackage> kps{second->key_package()};
    for (std::uint32_t i = 2; i < n; ++i) {
      Participant p(100 + i);
      kps.push_back(p.key_package());
    }
    auto out = *a->add_members(kps, founder->random, kNow);
    (void)a->merge_pending_commit();
    b.emplace(*mls::Group::join(std::get<mls::Welcome>(out.welcome->body), second->lookup(),
                                second->identity(), {}));
    newcomer_kp = newcomer->key_package();
  }
};

// Creating benchmarks send many unmerged commits; receivers get a world of their own whose
// founder sends only the messages they process, so no ratchet runs ahead.
enum class Role { sender, receiver };

World& world(std::uint32_t n, Role role) {
  static std::map<std::pair<std::uint32_t, Role>, std::unique_ptr<World>> worlds;
  auto& w = worlds[{n, role}];
  if (!w) w = std::make_unique<World>(n);
  return *w;
}

void BM_AddCommit(benchmark::State& state) {
  auto& w = world(static_cast<std::uint32_t>(state.range(0)), Role::sender);
  for (auto _ : state) {
    auto out = w.a->add_members({w.newcomer_kp}, w.founder->random, kNow);
    if (!out) state.SkipWithError(out.error().display().c_str());
    w.a->clear_pending_commit();
    benchmark::DoNotOptimize(out);
  }
}

void BM_ProcessAddCommit(benchmark::State& state) {
  auto& w = world(static_cast<std::uint32_t>(state.range(0)), Role::receiver);
  auto out = *w.a->add_members({w.newcomer_kp}, w.founder->random, kNow);
  w.a->clear_pending_commit();
  for (auto _ : state) {
    auto staged = w.b->process(out.commit, kNow);
    if (!staged) state.SkipWithError(staged.error().display().c_str());
    benchmark::DoNotOptimize(staged);
  }
}

void BM_JoinFromWelcome(benchmark::State& state) {
  auto& w = world(static_cast<std::uint32_t>(state.range(0)), Role::receiver);
  auto out = *w.a->add_members({w.newcomer_kp}, w.founder->random, kNow);
  w.a->clear_pending_commit();
  const auto& welcome = std::get<mls::Welcome>(out.welcome->body);
  for (auto _ : state) {
    auto g = mls::Group::join(welcome, w.newcomer->lookup(), w.newcomer->identity(), {});
    if (!g) state.SkipWithError(g.error().display().c_str());
    benchmark::DoNotOptimize(g);
  }
}

void BM_RemoveCommit(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto& w = world(n, Role::sender);
  for (auto _ : state) {
    auto out = w.a->remove_members({n - 1}, w.founder->random, kNow);
    if (!out) state.SkipWithError(out.error().display().c_str());
    w.a->clear_pending_commit();
    benchmark::DoNotOptimize(out);
  }
}

void BM_ProcessRemoveCommit(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto& w = world(n, Role::receiver);
  auto out = *w.a->remove_members({n - 1}, w.founder->random, kNow);
  w.a->clear_pending_commit();
  for (auto _ : state) {
    auto staged = w.b->process(out.commit, kNow);
    if (!staged) state.SkipWithError(staged.error().display().c_str());
    benchmark::DoNotOptimize(staged);
  }
}

#define SIZES ->Arg(2)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_AddCommit) SIZES;
BENCHMARK(BM_ProcessAddCommit) SIZES;
BENCHMARK(BM_JoinFromWelcome) SIZES->UseRealTime();
BENCHMARK(BM_RemoveCommit) SIZES;
BENCHMARK(BM_ProcessRemoveCommit) SIZES;

}  // namespace
