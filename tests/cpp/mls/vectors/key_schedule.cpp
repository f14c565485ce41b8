/*
 * Replays key-schedule vectors epoch by epoch. Each epoch rebuilds the GroupContext bytes, derives
 * the joiner, welcome and epoch secrets from the carried init secret, and compares every derived
 * secret, the external public key and one exporter output with the expected hex. The init secret
 * derived in one epoch feeds the next, so an early mismatch returns before later epochs run. A
 * second check, registered under psk_secret, combines a list of external PSKs into one psk secret.
 */
#include "mls/codec.h"
#include "mls/key_schedule.h"
#include "vector_runner.h"

namespace mls::vectors {
namespace {

std::string hexs(BytesView b) { return to_hex(Bytes(b.begin(), b.end())); }

// The bytes must match the vector's group_context exactly, because the same bytes then feed the
// joiner and epoch secret derivations.
Bytes group_context(const Bytes& group_id, std::uint64_t epoch, const Bytes& tree_hash,
                    const Bytes& confirmed_transcript_hash) {
  Writer w;
  w.u16(1);
  w.u16(1);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  w.varint(0);  // no extensions
  return *w.finish();
}

std::string check(const nlohmann::json& c) {
  const Bytes group_id = from_hex(c["group_id"]);
  SecretBytes init_secret(from_hex(c["initial_init_secret"]));
  std::uint64_t epoch = 0;
  // epoch counts the entries from 0 and is written into each rebuilt context, so entries must come
  // in epoch order.
  for (const auto& e : c["epochs"]) {
    const std::string at = "epoch " + std::to_string(epoch) + ": ";
    const Bytes context = group_context(group_id, epoch, from_hex(e["tree_hash"]),
                                        from_hex(e["confirmed_transcript_hash"]));
    if (to_hex(context) != e["group_context"]) return at + "group_context";
    const Bytes commit_secret = from_hex(e["commit_secret"]);
    const Bytes psk_secret = from_hex(e["psk_secret"]);
    // Each derivation takes the previous one's output, so a joiner mismatch returns before the
    // later secrets are compared.
    SecretBytes joiner = make_joiner_secret(init_secret.span(), commit_secret, context);
    if (hexs(joiner.span()) != e["joiner_secret"]) return at + "joiner_secret";
    SecretBytes welcome = make_welcome_secret(joiner.span(), psk_secret);
    if (hexs(welcome.span()) != e["welcome_secret"]) return at + "welcome_secret";
    SecretBytes epoch_secret = make_epoch_secret(joiner.span(), psk_secret, context);
    EpochSecrets s = derive_epoch_secrets(epoch_secret.span());
    // Pairs each derived secret with its JSON key so that one loop compares all nine.
    const std::pair<const SecretBytes*, const char*> derived[] = {
        {&s.sender_data_secret, "sender_data_secret"},
        {&s.encryption_secret, "encryption_secret"},
        {&s.exporter_secret, "exporter_secret"},
        {&s.external_secret, "external_secret"},
        {&s.confirmation_key, "confirmation_key"},
        {&s.membership_key, "membership_key"},
        {&s.resumption_psk, "resumption_psk"},
        {&s.epoch_authenticator, "epoch_authenticator"},
        {&s.init_secret, "init_secret"},
    };
    for (const auto& [secret, name] : derived) {
      if (hexs(secret->span()) != e[name]) return at + name;
    }
    auto external = external_public_key(s.external_secret.span());
    if (!external || to_hex(*external) != e["external_pub"]) return at + "external_pub";
    const auto& x = e["exporter"];
    // The label is used as the text it is written as, hex digits and all.
    auto exported = mls_exporter(s.exporter_secret.span(), x["label"].get<std::string>(),
                                 from_hex(x["context"]), x["length"].get<std::size_t>());
    if (!exported || hexs(exported->span()) != x["secret"]) return at + "exporter";
    // The init secret derived in this epoch is the input to the next; s is rebuilt in the next
    // iteration, so moving out of it is harmless.
    init_secret = std::move(s.init_secret);
    ++epoch;
  }
  return "";
}

// Encodes one external PreSharedKeyID, the id followed by the nonce, in the form that
// make_psk_secret takes as an input id.
Bytes external_psk_id(const Bytes& psk_id, const Bytes& nonce) {
  Writer w;
  w.u8(1);  // external
  w.opaque(psk_id);
  w.opaque(nonce);
  return *w.finish();
}

std::string check_psk(const nlohmann::json& c) {
  std::vector<Bytes> ids, values;
  for (const auto& p : c["psks"]) {
    ids.push_back(external_psk_id(from_hex(p["psk_id"]), from_hex(p["psk_nonce"])));
    values.push_back(from_hex(p["psk"]));
  }
  std::vector<PskInput> inputs;
  // ids and values share indices, so each input pairs an encoded id with its own key.
  for (std::size_t i = 0; i < ids.size(); ++i) inputs.push_back({ids[i], values[i]});
  auto secret = make_psk_secret(inputs);
  if (!secret || hexs(secret->span()) != c["psk_secret"]) return "psk_secret";
  return "";
}

const Register registered("key-schedule", check);
// Registered under the psk_secret name, with its own check separate from the key schedule.
const Register registered_psk("psk_secret", check_psk);

}  // namespace
}  // namespace mls::vectors
