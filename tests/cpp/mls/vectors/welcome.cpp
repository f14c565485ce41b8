// welcome.json: the Welcome opens with the key package's init key, its GroupInfo verifies
// under the signer's key and its confirmation tag matches the joined epoch.
#include "mls/crypto_labeled.h"
#include "mls/key_schedule.h"
#include "mls/mls_message.h"
#include "mls/transcript_hash.h"
#include "vector_runner.h"

namespace {

using mls::vectors::from_hex;

// Finds the secrets addressed to the key package's ref and opens them with the init private key.
// From the joiner secret it derives the welcome key and opens the GroupInfo, then checks its
// signature. Last, it derives the epoch secrets from the same joiner secret and the GroupInfo's
// context and checks the confirmation tag.
std::string check(const nlohmann::json& c) {
  auto kp_message = mls::decode_mls_message(from_hex(c.at("key_package").get<std::string>()));
  if (!kp_message) return "key package: " + kp_message.error().display();
  // std::get throws if the message holds another kind, and the runner reports that exception as a
  // failure.
  const auto& kp = std::get<mls::KeyPackage>(kp_message->body);
  auto welcome_message = mls::decode_mls_message(from_hex(c.at("welcome").get<std::string>()));
  if (!welcome_message) return "welcome: " + welcome_message.error().display();
  const auto& welcome = std::get<mls::Welcome>(welcome_message->body);

  const auto ref = mls::make_key_package_ref(*mls::encode(kp));
  const mls::EncryptedGroupSecrets* mine = nullptr;
  // Every entry is scanned, so if several refs match, the last one is used.
  for (const auto& s : welcome.secrets) {
    if (s.new_member == ref) mine = &s;
  }
  if (!mine) return "no secrets for the key package";
  // The encrypted group info is passed as the context, so the group secrets open only together
  // with that ciphertext.
  auto plain = mls::decrypt_with_label(from_hex(c.at("init_priv").get<std::string>()), "Welcome",
                                       welcome.encrypted_group_info,
                                       mine->encrypted_group_secrets.kem_output,
                                       mine->encrypted_group_secrets.ciphertext);
  if (!plain) return "group secrets do not open";
  auto secrets = mls::decode<mls::GroupSecrets>(plain->span());
  if (!secrets) return "group secrets: " + secrets.error().display();

  // An empty list means no pre-shared keys take part in the welcome or epoch secrets.
  auto psk_secret = mls::make_psk_secret({});
  auto welcome_secret = mls::make_welcome_secret(secrets->joiner_secret, psk_secret->span());
  auto key = mls::make_welcome_key(welcome_secret.span());
  // Opened with empty additional data.
  auto info_plain = mls::aead_open(key.key.span(), key.nonce.span(), {}, welcome.encrypted_group_info);
  if (!info_plain) return "group info does not open";
  auto info = mls::decode<mls::GroupInfo>(info_plain->span());
  if (!info) return "group info: " + info.error().display();
  if (!mls::verify_with_label(from_hex(c.at("signer_pub").get<std::string>()), "GroupInfoTBS",
                              mls::group_info_tbs(*info), info->signature)) {
    return "group info signature";
  }
  auto ctx = mls::encode(info->group_context);
  // The epoch secret binds the joiner secret to the encoded context taken from the GroupInfo, so a
  // different context gives other keys and the tag fails.
  auto epoch_secret = mls::make_epoch_secret(secrets->joiner_secret, psk_secret->span(), *ctx);
  auto epoch = mls::derive_epoch_secrets(epoch_secret.span());
  if (!mls::verify_confirmation_tag(epoch.confirmation_key.span(),
                                    info->group_context.confirmed_transcript_hash,
                                    info->confirmation_tag)) {
    return "confirmation tag";
  }
  return "";
}

const mls::vectors::Register registration("welcome", check);

}  // namespace
