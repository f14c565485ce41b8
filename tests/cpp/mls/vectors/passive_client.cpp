// passive-client-welcome.json, passive-client-handling-commit.json and
// passive-client-random.json: a member joins from a Welcome and follows the group's commits,
// agreeing on every epoch authenticator.
#include <ctime>

#include "mls/crypto_labeled.h"
#include "mls/group.h"
#include "vector_runner.h"

namespace {

using mls::vectors::from_hex;

mls::Bytes hex(const nlohmann::json& c, const char* field) {
  return from_hex(c.at(field).get<std::string>());
}

std::string check(const nlohmann::json& c) {
  // Taken once, so every message in the case is processed against the same time.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto kp_message = mls::decode_mls_message(hex(c, "key_package"));
  if (!kp_message) return "key package: " + kp_message.error().display();
  const auto kp = std::get<mls::KeyPackage>(kp_message->body);
  // The reference is computed from the re-encoded key package, and lookup below compares the
  // Welcome's references against it.
  const auto kp_ref = mls::make_key_package_ref(*mls::encode(kp));
  const auto init_priv = hex(c, "init_priv");
  const auto encryption_priv = hex(c, "encryption_priv");

  std::map<mls::Bytes, mls::Bytes> psks;
  for (const auto& p : c.at("external_psks")) {
    psks[from_hex(p.at("psk_id").get<std::string>())] = from_hex(p.at("psk").get<std::string>());
  }
  // Answers only ids listed in external_psks; any other id yields nothing.
  mls::PskLookup psk_lookup = [&](mls::BytesView id) -> std::optional<mls::Bytes> {
    auto it = psks.find(mls::Bytes(id.begin(), id.end()));
    if (it == psks.end()) return std::nullopt;
    return it->second;
  };
  // Hands out secrets only for this test's own key package; the result points at kp, which stays
  // alive for the whole check.
  mls::KeyPackageLookup lookup = [&](mls::BytesView ref) -> std::optional<mls::KeyPackageSecrets> {
    if (mls::Bytes(ref.begin(), ref.end()) != kp_ref) return std::nullopt;
    return mls::KeyPackageSecrets{&kp, init_priv, encryption_priv};
  };

  std::optional<mls::RatchetTreeNodes> tree;
  // A null ratchet_tree leaves tree empty, so join is not given a tree by this code.
  if (!c.at("ratchet_tree").is_null()) {
    auto nodes = mls::decode<mls::RatchetTreeNodes>(hex(c, "ratchet_tree"));
    if (!nodes) return "ratchet tree: " + nodes.error().display();
    tree = std::move(*nodes);
  }
  auto welcome = mls::decode_mls_message(hex(c, "welcome"));
  if (!welcome) return "welcome: " + welcome.error().display();

  mls::GroupConfig config;
  config.encrypt_handshake = false;
  config.resumption_psks_kept = 16;
  // The signing identity reuses the key package's credential and signature key, paired with the
  // vector's private key.
  mls::SigningIdentity signer{kp.leaf_node.credential, kp.leaf_node.signature_key,
                              mls::SecretBytes(hex(c, "signature_priv"))};
  auto group = mls::Group::join(std::get<mls::Welcome>(welcome->body), lookup, std::move(signer),
                                config, std::move(tree), psk_lookup);
  if (!group) return "join: " + group.error().display();
  // Copies the group's current authenticator into Bytes so it can be compared with the hex fields.
  auto authenticator = [&] {
    auto a = group->epoch_authenticator();
    return mls::Bytes(a.begin(), a.end());
  };
  if (authenticator() != hex(c, "initial_epoch_authenticator")) return "initial epoch authenticator";

  std::size_t index = 0;
  for (const auto& epoch : c.at("epochs")) {
    const std::string at = "epoch " + std::to_string(index++) + ": ";
    // Each epoch's proposals are processed and stored before its commit, so the group holds them
    // by the time the commit is processed.
    for (const auto& p : epoch.at("proposals")) {
      auto m = mls::decode_mls_message(from_hex(p.get<std::string>()));
      if (!m) return at + "proposal: " + m.error().display();
      auto processed = group->process(*m, now);
      if (!processed) return at + "proposal: " + processed.error().display();
      // process can return other content kinds; only a queued proposal is accepted from a proposal
      // message.
      auto* queued = std::get_if<mls::QueuedProposal>(&processed->content);
      if (!queued) return at + "not a proposal";
      if (auto ok = group->store_pending_proposal(std::move(*queued)); !ok) {
        return at + "store proposal: " + ok.error().display();
      }
    }
    auto m = mls::decode_mls_message(hex(epoch, "commit"));
    if (!m) return at + "commit: " + m.error().display();
    auto processed = group->process(*m, now);
    if (!processed) return at + "commit: " + processed.error().display();
    // A commit message must come back as a staged commit, and it is merged before the epoch's
    // authenticator is read.
    auto* staged = std::get_if<mls::StagedCommit>(&processed->content);
    if (!staged) return at + "not a commit";
    if (auto ok = group->merge_staged_commit(std::move(*staged)); !ok) {
      return at + "merge: " + ok.error().display();
    }
    if (authenticator() != hex(epoch, "epoch_authenticator")) return at + "epoch authenticator";
  }
  return "";
}

// All three vector files are run through the same check.
const mls::vectors::Register welcome_registration("passive-client-welcome", check);
const mls::vectors::Register commit_registration("passive-client-handling-commit", check);
const mls::vectors::Register random_registration("passive-client-random", check);

}  // namespace
