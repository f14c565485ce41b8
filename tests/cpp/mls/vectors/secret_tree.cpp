/*
 * Checks secret-tree vectors. First the sender-data key and nonce are derived from the sender data
 * secret and a ciphertext. Then a SecretTree is built with one leaf per entry of leaves, and its
 * handshake and application keys and nonces are compared at every listed generation. The first
 * mismatch returns a message naming the leaf and generation.
 */
#include "mls/secret_tree.h"
#include "vector_runner.h"

namespace mls::vectors {
namespace {

std::string hexs(BytesView b) { return to_hex(Bytes(b.begin(), b.end())); }

std::string check(const nlohmann::json& c) {
  const auto& sd = c["sender_data"];
  SenderDataKey sender_data =
      make_sender_data_key(from_hex(sd["sender_data_secret"]), from_hex(sd["ciphertext"]));
  if (hexs(sender_data.key.span()) != sd["key"]) return "sender_data key";
  if (hexs(sender_data.nonce.span()) != sd["nonce"]) return "sender_data nonce";

  const auto n_leaves = static_cast<std::uint32_t>(c["leaves"].size());
  SecretTree tree(SecretBytes(from_hex(c["encryption_secret"])), n_leaves);
  // One tree serves all leaves; generations are requested in vector order, handshake before
  // application, and any key_for error is returned as text.
  for (std::uint32_t leaf = 0; leaf < n_leaves; ++leaf) {
    for (const auto& g : c["leaves"][leaf]) {
      const auto generation = g["generation"].get<std::uint32_t>();
      const std::string at = "leaf " + std::to_string(leaf) + " gen " + std::to_string(generation);
      auto hs = tree.key_for(leaf, RatchetType::handshake, generation);
      if (!hs) return at + ": " + hs.error().display();
      if (hexs(hs->key.span()) != g["handshake_key"]) return at + " handshake_key";
      if (hexs(hs->nonce.span()) != g["handshake_nonce"]) return at + " handshake_nonce";
      auto app = tree.key_for(leaf, RatchetType::application, generation);
      if (!app) return at + ": " + app.error().display();
      if (hexs(app->key.span()) != g["application_key"]) return at + " application_key";
      if (hexs(app->nonce.span()) != g["application_nonce"]) return at + " application_nonce";
    }
  }
  return "";
}

const Register registered("secret-tree", check);

}  // namespace
}  // namespace mls::vectors
