// Group operations at 2, 64, 1024 and 4096 members: an add commit with its Welcome,
// processing it at another member, joining from the Welcome, a remove commit and
// processing it. Nothing is merged, so every iteration starts from the same epoch.
//
// Two shapes of the same group: `filled:0` is the tree that add-only growth leaves (every
// parent blank, so a path encrypts to about every other leaf), `filled:1` the tree after
// every other member has committed a path (every parent set, resolutions of one node).
// `workers:1` keeps the library on the calling thread; `workers:0` lets it use its own
// threads (one per hardware thread). Times are wall time; CPU is the whole process's, so
// it includes the library's worker threads.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <tuple>

#include "mls/crypto_labeled.h"
#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/transcript_hash.h"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
const mls::Bytes kGroupId{'b', 'e', 'n', 'c', 'h'};

struct Participant {
  explicit Participant(std::uint64_t seed) : random(seed) {
    auto pair = *mls::generate_signature_key_pair(random);
    sig_priv = std::move(pair.private_key);
    sig_pub = pair.public_key;
    key_package();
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
  void key_package() {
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
  }
  mls::KeyPackageLookup lookup() const {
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

// A group of n members whose founder (leaf 0) and second member (leaf 1) join from a
// Welcome made here, so that any number of copies of them can start from the same epoch.
// In the filled shape every even leaf, the founder last, has committed a path: the
// founder's leaf then comes from its commit and both hold the path's secrets.
class World {
 public:
  World(std::uint32_t n, bool filled) {
    founder_ = std::make_unique<Participant>(100);
    second_ = std::make_unique<Participant>(101);
    mls::RatchetTree tree;
    tree.add_leaf(founder_->stored.leaf_node);
    tree.add_leaf(second_->stored.leaf_node);
    std::vector<std::unique_ptr<Participant>> others;  // leaf 2 onwards
    for (std::uint32_t i = 2; i < n; ++i) {
      others.push_back(std::make_unique<Participant>(100 + i));
      tree.add_leaf(others.back()->stored.leaf_node);
    }
    founder_kp_ = founder_->stored;
    mls::DeterministicRandom random(7);

    std::optional<mls::Bytes> path_secret;
    if (filled) {
      for (std::uint32_t l = 2; l < n; l += 2) {
        (void)*mls::prepare_update_path(tree, l, *tree.leaf(l), others[l - 2]->sig_priv.span(),
                                        kGroupId, random);
      }
      auto own = *mls::prepare_update_path(tree, 0, *tree.leaf(0), founder_->sig_priv.span(),
                                           kGroupId, random);
      founder_kp_.leaf_node = *tree.leaf(0);
      founder_enc_priv_ = own.private_keys.key(0)->private_key.clone();
      const auto s = own.path_secrets.front().span();
      path_secret = mls::Bytes(s.begin(), s.end());
    } else {
      founder_enc_priv_ = founder_->enc_priv.clone();
    }

    mls::GroupContext ctx;
    ctx.group_id = kGroupId;
    ctx.epoch = 7;
    ctx.tree_hash = tree.tree_hash();
    ctx.confirmed_transcript_hash = mls::sha256(kGroupId);
    const mls::Bytes encoded_ctx = *mls::encode(ctx);
    mls::SecretBytes joiner(mls::kHashLength);
    (void)random.fill(joiner.span());
    const mls::SecretBytes psk = mls::zero_secret();
    const mls::EpochSecrets secrets =
        mls::derive_epoch_secrets(mls::make_epoch_secret(joiner.span(), psk.span(), encoded_ctx).span());

    mls::GroupInfo info;
    info.group_context = ctx;
    info.extensions.push_back(
        {static_cast<std::uint16_t>(mls::ExtensionType::ratchet_tree), *tree.encode_nodes()});
    info.confirmation_tag = mls::make_confirmation_tag(secrets.confirmation_key.span(),
                                                       ctx.confirmed_transcript_hash);
    info.signer = 0;
    info.signature = *mls::sign_with_label(founder_->sig_priv.span(), "GroupInfoTBS",
                                           mls::group_info_tbs(info));
    const mls::WelcomeKey key =
        mls::make_welcome_key(mls::make_welcome_secret(joiner.span(), psk.span()).span());
    welcome_.encrypted_group_info = *mls::aead_seal(key.key.span(), key.nonce.span(), {},
                                                    *mls::encode(info));
    for (const mls::KeyPackage* kp : {&founder_kp_, &second_->stored}) {
      mls::GroupSecrets gs;
      gs.joiner_secret.assign(joiner.span().begin(), joiner.span().end());
      if (path_secret) gs.path_secret = mls::PathSecret{*path_secret};
      auto ct = *mls::encrypt_with_label(kp->init_key, "Welcome", welcome_.encrypted_group_info,
                                         *mls::encode(gs), random);
      welcome_.secrets.push_back(
          {mls::make_key_package_ref(*mls::encode(*kp)), {ct.kem_output, ct.ciphertext}});
    }
    newcomer_ = std::make_unique<Participant>(3);
  }

  // A fresh copy of the founder or of the second member.
  mls::Group member(bool founder, unsigned workers) const {
    mls::GroupConfig config;
    config.worker_threads = workers;
    mls::KeyPackageLookup lookup = second_->lookup();
    if (founder) {
      lookup = [this](mls::BytesView) -> std::optional<mls::KeyPackageSecrets> {
        return mls::KeyPackageSecrets{&founder_kp_, founder_->init_priv.span(),
                                      founder_enc_priv_.span()};
      };
    }
    auto g = mls::Group::join(welcome_, lookup, (founder ? founder_ : second_)->identity(), config);
    if (!g) throw std::runtime_error(g.error().display());
    return std::move(*g);
  }

  const Participant& newcomer() const { return *newcomer_; }

 private:
  std::unique_ptr<Participant> founder_, second_, newcomer_;
  mls::KeyPackage founder_kp_;
  mls::SecretBytes founder_enc_priv_;
  mls::Welcome welcome_;
};

const World& world(std::uint32_t n, bool filled) {
  static std::map<std::pair<std::uint32_t, bool>, std::unique_ptr<World>> worlds;
  auto& w = worlds[{n, filled}];
  if (!w) w = std::make_unique<World>(n, filled);
  return *w;
}

// The benchmark's members, filled and (where it has that argument) workers.
std::tuple<std::uint32_t, bool, unsigned> args(const benchmark::State& state,
                                               bool with_workers = false) {
  return {static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0,
          with_workers ? static_cast<unsigned>(state.range(2)) : 1u};
}

void BM_AddCommit(benchmark::State& state) {
  const auto [n, filled, workers] = args(state);
  const World& w = world(n, filled);
  mls::Group a = w.member(true, workers);
  mls::DeterministicRandom random(11);
  for (auto _ : state) {
    auto out = a.add_members({w.newcomer().stored}, random, kNow);
    if (!out) state.SkipWithError(out.error().display().c_str());
    a.clear_pending_commit();
    benchmark::DoNotOptimize(out);
  }
}

void BM_ProcessAddCommit(benchmark::State& state) {
  const auto [n, filled, workers] = args(state);
  const World& w = world(n, filled);
  mls::Group a = w.member(true, workers);
  mls::Group b = w.member(false, workers);
  mls::DeterministicRandom random(11);
  auto out = *a.add_members({w.newcomer().stored}, random, kNow);
  for (auto _ : state) {
    auto staged = b.process(out.commit, kNow);
    if (!staged) state.SkipWithError(staged.error().display().c_str());
    benchmark::DoNotOptimize(staged);
  }
}

void BM_JoinFromWelcome(benchmark::State& state) {
  const auto [n, filled, workers] = args(state, true);
  const World& w = world(n, filled);
  mls::Group a = w.member(true, workers);
  mls::DeterministicRandom random(11);
  auto out = *a.add_members({w.newcomer().stored}, random, kNow);
  const auto& welcome = std::get<mls::Welcome>(out.welcome->body);
  mls::GroupConfig config;
  config.worker_threads = workers;
  for (auto _ : state) {
    auto g = mls::Group::join(welcome, w.newcomer().lookup(), w.newcomer().identity(), config);
    if (!g) state.SkipWithError(g.error().display().c_str());
    benchmark::DoNotOptimize(g);
  }
}

void BM_RemoveCommit(benchmark::State& state) {
  const auto [n, filled, workers] = args(state, true);
  const World& w = world(n, filled);
  mls::Group a = w.member(true, workers);
  mls::DeterministicRandom random(11);
  for (auto _ : state) {
    auto out = a.remove_members({n - 1}, random, kNow);
    if (!out) state.SkipWithError(out.error().display().c_str());
    a.clear_pending_commit();
    benchmark::DoNotOptimize(out);
  }
}

void BM_ProcessRemoveCommit(benchmark::State& state) {
  const auto [n, filled, workers] = args(state);
  const World& w = world(n, filled);
  mls::Group a = w.member(true, workers);
  mls::Group b = w.member(false, workers);
  mls::DeterministicRandom random(11);
  auto out = *a.remove_members({n - 1}, random, kNow);
  for (auto _ : state) {
    auto staged = b.process(out.commit, kNow);
    if (!staged) state.SkipWithError(staged.error().display().c_str());
    benchmark::DoNotOptimize(staged);
  }
}

// members, filled; one thread
#define SHAPES                                                                 \
  ->ArgNames({"members", "filled"})                                            \
      ->ArgsProduct({{2, 64, 1024, 4096}, {0, 1}})                             \
      ->Unit(benchmark::kMillisecond)                                          \
      ->UseRealTime()                                                          \
      ->MeasureProcessCPUTime()
// members, filled, workers (1: calling thread only, 0: one per hardware thread)
#define SHAPES_AND_WORKERS                                                     \
  ->ArgNames({"members", "filled", "workers"})                                 \
      ->ArgsProduct({{2, 64, 1024, 4096}, {0, 1}, {1, 0}})                     \
      ->Unit(benchmark::kMillisecond)                                          \
      ->UseRealTime()                                                          \
      ->MeasureProcessCPUTime()
BENCHMARK(BM_AddCommit) SHAPES;
BENCHMARK(BM_ProcessAddCommit) SHAPES;
BENCHMARK(BM_JoinFromWelcome) SHAPES_AND_WORKERS;
BENCHMARK(BM_RemoveCommit) SHAPES_AND_WORKERS;
BENCHMARK(BM_ProcessRemoveCommit) SHAPES;

}  // namespace
