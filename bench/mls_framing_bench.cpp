// PrivateMessage protection of a commit of about 1 KiB: sealing alone, and sealing plus
// opening at a receiver whose ratchet keeps pace.
#include <benchmark/benchmark.h>

#include "mls/message_protection.h"
#include "mls/secret_tree_key_source.h"

namespace {

// Fields are built in declaration order, so random exists before signer draws its key pair from
// it.
struct Setup {
  mls::DeterministicRandom random{3};
  mls::GroupContext context;
  mls::SignatureKeyPair signer = *mls::generate_signature_key_pair(random);
  mls::Bytes sender_data_secret = mls::Bytes(32, 5);
  mls::Bytes encryption_secret = mls::Bytes(32, 6);
  mls::AuthenticatedContent content;

  // The commit carries a path of six nodes holding fixed byte values. It is signed for the
  // private-message wire format at epoch 9.
  Setup() {
    context.group_id = mls::Bytes(16, 1);
    context.epoch = 9;
    mls::FramedContent c;
    c.group_id = context.group_id;
    c.epoch = context.epoch;
    c.sender = mls::Sender::member(1);
    mls::Commit commit;
    commit.path = mls::UpdatePath{};
    commit.path->leaf_node.encryption_key = mls::Bytes(32, 2);
    commit.path->leaf_node.signature_key = mls::Bytes(32, 3);
    commit.path->leaf_node.signature = mls::Bytes(64, 4);
    for (int i = 0; i < 6; ++i) {
      commit.path->nodes.push_back({mls::Bytes(32, 8), {{mls::Bytes(32, 9), mls::Bytes(48, 10)}}});
    }
    c.content = commit;
    content = *mls::sign_content(mls::WireFormat::mls_private_message, c, context,
                                 signer.private_key.span());
    // The confirmation tag is set on the signed result, so it was not in the content passed to
    // sign_content.
    content.auth.confirmation_tag = mls::Bytes(32, 11);
  }
};

void BM_PrivateCommitProtect(benchmark::State& state) {
  Setup s;
  mls::SecretTree tree(mls::SecretBytes(s.encryption_secret), 2);
  mls::SecretTreeKeySource keys(tree);
  for (auto _ : state) {
    auto m = mls::protect_private(s.content, s.sender_data_secret, keys, s.random);
    benchmark::DoNotOptimize(m);
  }
  // The size counter comes from one extra protect after the loop, outside the timed iterations.
  state.counters["bytes"] = static_cast<double>(
      mls::protect_private(s.content, s.sender_data_secret, keys, s.random)->ciphertext.size());
}
BENCHMARK(BM_PrivateCommitProtect);

void BM_PrivateCommitProtectUnprotect(benchmark::State& state) {
  Setup s;
  // Both trees start from the same secret, so the receiving key source can derive the keys the
  // sending one used.
  mls::SecretTree send_tree(mls::SecretBytes(s.encryption_secret), 2);
  mls::SecretTree receive_tree(mls::SecretBytes(s.encryption_secret), 2);
  mls::SecretTreeKeySource send(send_tree), receive(receive_tree);
  for (auto _ : state) {
    auto m = mls::protect_private(s.content, s.sender_data_secret, send, s.random);
    auto back = mls::unprotect_private(*m, s.sender_data_secret, receive);
    // A failed unprotect marks the run as an error instead of timing it as a success.
    if (!back) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_PrivateCommitProtectUnprotect);

}  // namespace
