/*
 * Checks one crypto-basics vector case by running each labeled hash, derivation, signature and
 * HPKE routine on the case's inputs and comparing the hex output. Sections run in a fixed order,
 * and the first mismatch returns that section's name. The Register object at the end binds check
 * to the crypto-basics name.
 */
#include "mls/crypto_labeled.h"
#include "vector_runner.h"

namespace mls::vectors {
namespace {

// Copies a view into Bytes so that secret outputs read through span() can be compared as hex.
std::string hexs(BytesView b) { return to_hex(Bytes(b.begin(), b.end())); }

std::string check(const nlohmann::json& c) {
  {
    const auto& v = c["ref_hash"];
    auto out = ref_hash(v["label"].get<std::string>(), from_hex(v["value"]));
    if (to_hex(out) != v["out"]) return "ref_hash";
  }
  {
    const auto& v = c["expand_with_label"];
    auto out = expand_with_label(from_hex(v["secret"]), v["label"].get<std::string>(),
                                 from_hex(v["context"]), v["length"].get<std::size_t>());
    if (!out || hexs(out->span()) != v["out"]) return "expand_with_label";
  }
  {
    const auto& v = c["derive_secret"];
    auto out = derive_secret(from_hex(v["secret"]), v["label"].get<std::string>());
    if (hexs(out.span()) != v["out"]) return "derive_secret";
  }
  {
    const auto& v = c["derive_tree_secret"];
    auto out = derive_tree_secret(from_hex(v["secret"]), v["label"].get<std::string>(),
                                  v["generation"].get<std::uint32_t>(),
                                  v["length"].get<std::size_t>());
    if (!out || hexs(out->span()) != v["out"]) return "derive_tree_secret";
  }
  {
    const auto& v = c["sign_with_label"];
    const Bytes priv = from_hex(v["priv"]), pub = from_hex(v["pub"]);
    const Bytes content = from_hex(v["content"]);
    const std::string label = v["label"];
    // The given signature is verified rather than reproduced, and the own signature below is
    // likewise only verified, since nothing here requires it to equal the vector's bytes.
    if (!verify_with_label(pub, label, content, from_hex(v["signature"]))) {
      return "sign_with_label: given signature does not verify";
    }
    auto own = sign_with_label(priv, label, content);
    if (!own || !verify_with_label(pub, label, content, *own)) {
      return "sign_with_label: own signature does not verify";
    }
  }
  {
    const auto& v = c["encrypt_with_label"];
    const std::string label = v["label"];
    const Bytes context = from_hex(v["context"]);
    // The given ciphertext is decrypted first; the own encryption draws on SystemRandom, so it can
    // only be checked by decrypting it back.
    auto out = decrypt_with_label(from_hex(v["priv"]), label, context, from_hex(v["kem_output"]),
                                  from_hex(v["ciphertext"]));
    if (!out || hexs(out->span()) != v["plaintext"]) return "encrypt_with_label: decrypt";
    SystemRandom random;
    auto sealed =
        encrypt_with_label(from_hex(v["pub"]), label, context, from_hex(v["plaintext"]), random);
    if (!sealed) return "encrypt_with_label: encrypt";
    auto back = decrypt_with_label(from_hex(v["priv"]), label, context, sealed->kem_output,
                                   sealed->ciphertext);
    if (!back || hexs(back->span()) != v["plaintext"]) return "encrypt_with_label: round trip";
  }
  // An empty string means every section above matched.
  return "";
}

const Register registered("crypto-basics", check);

}  // namespace
}  // namespace mls::vectors
