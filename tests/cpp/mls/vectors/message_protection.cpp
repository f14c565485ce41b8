// message-protection.json: the given PublicMessages and PrivateMessages open to the given
// proposal, commit and application data, and our own protection of them opens again.
#include "mls/message_protection.h"
#include "mls/secret_tree_key_source.h"
#include "vector_runner.h"

namespace {

using mls::vectors::from_hex;

// Everything the three content types of one vector case share: the group context the messages are
// bound to, and the secrets and keys that protect and sign them.
struct Case {
  mls::GroupContext context;
  mls::Bytes signature_priv, signature_pub, encryption_secret, sender_data_secret,
      membership_key;

  // Each call builds a fresh two-leaf SecretTree from the encryption secret, so every open or seal
  // starts from unused ratchets; two leaves cover the sender at leaf 1.
  mls::SecretTree tree() const { return mls::SecretTree(mls::SecretBytes(encryption_secret), 2); }
};

// Throws from at when the field is absent, and from get when it is not a string.
mls::Bytes hex(const nlohmann::json& c, const char* field) {
  return from_hex(c.at(field).get<std::string>());
}

// Decodes `expected_field` as the body of the given content type into a FramedContent from
// leaf 1 of the group.
std::optional<mls::FramedContent> expected_content(const Case& k, const nlohmann::json& c,
                                                   const char* field, mls::ContentType type) {
  const auto bytes = hex(c, field);
  mls::FramedContent content;
  content.group_id = k.context.group_id;
  content.epoch = k.context.epoch;
  // The vector's messages come from leaf 1, so the expected sender is fixed to member 1.
  content.sender = mls::Sender::member(1);
  // Application data is given raw, proposals and commits encoded.
  if (type == mls::ContentType::application) {
    content.content = bytes;
    return content;
  }
  mls::Reader r(bytes);
  // Only r.finish() is checked afterwards to decide whether the body decoded.
  mls::read_content_body(r, content, type);
  if (!r.finish()) return std::nullopt;
  return content;
}

std::string check_one(const Case& k, const nlohmann::json& c, const char* name,
                      mls::ContentType type) {
  const std::string field = name;
  auto expected = expected_content(k, c, name, type);
  if (!expected) return field + ": does not decode";

  // Compares only the framed fields and leaves out auth data, so content signed anew can still
  // match the vector's content.
  auto same_content = [&](const mls::FramedContent& got) {
    return got.content == expected->content && got.sender == expected->sender &&
           got.group_id == expected->group_id && got.epoch == expected->epoch;
  };

  // The given PrivateMessage.
  auto priv = mls::decode_mls_message(hex(c, (field + "_priv").c_str()));
  if (!priv) return field + "_priv: " + priv.error().display();
  auto tree = k.tree();
  mls::SecretTreeKeySource keys(tree);
  // std::get throws if the decoded message is not a PrivateMessage.
  auto opened = mls::unprotect_private(std::get<mls::PrivateMessage>(priv->body),
                                       k.sender_data_secret, keys);
  if (!opened) return field + "_priv: " + opened.error().display();
  if (!same_content(opened->content)) return field + "_priv: content differs";
  // The signature is checked against the vector's context and public key after decryption, so
  // decryption and signature are tested separately.
  if (!mls::verify_content(*opened, k.context, k.signature_pub)) return field + "_priv: signature";

  // The given PublicMessage (application data is never sent in the clear).
  if (type != mls::ContentType::application) {
    auto pub = mls::decode_mls_message(hex(c, (field + "_pub").c_str()));
    if (!pub) return field + "_pub: " + pub.error().display();
    auto content = mls::unprotect_public(std::get<mls::PublicMessage>(pub->body), k.context,
                                         k.membership_key);
    if (!content) return field + "_pub: " + content.error().display();
    if (!same_content(content->content)) return field + "_pub: content differs";
    if (!mls::verify_content(*content, k.context, k.signature_pub)) return field + "_pub: signature";

    // Signs the expected content afresh; the received message's confirmation tag is then copied in
    // so the own message carries the same tag.
    auto signed_pub = mls::sign_content(mls::WireFormat::mls_public_message, *expected, k.context,
                                        k.signature_priv);
    if (!signed_pub) return field + ": signing failed";
    signed_pub->auth.confirmation_tag = content->auth.confirmation_tag;
    // Protected and opened with the same context and membership key, then compared and verified
    // the same way as the given message.
    auto ours = mls::protect_public(*signed_pub, k.context, k.membership_key);
    auto back = mls::unprotect_public(ours, k.context, k.membership_key);
    if (!back || !same_content(back->content) ||
        !mls::verify_content(*back, k.context, k.signature_pub)) {
      return field + ": own PublicMessage does not open";
    }
  }

  // Our own PrivateMessage, opened with a second copy of the tree.
  auto signed_priv = mls::sign_content(mls::WireFormat::mls_private_message, *expected, k.context,
                                       k.signature_priv);
  if (!signed_priv) return field + ": signing failed";
  // A commit is given a tag of 32 bytes, each 7; the reopen check below compares the whole
  // authenticated content, so this tag must come through sealing unchanged.
  if (type == mls::ContentType::commit) signed_priv->auth.confirmation_tag = mls::Bytes(32, 7);
  // Sender and receiver each get their own tree, so each keeps its own ratchet state, as two
  // members would.
  auto send_tree = k.tree();
  auto receive_tree = k.tree();
  mls::SecretTreeKeySource send_keys(send_tree), receive_keys(receive_tree);
  // A fixed seed makes the sealed bytes repeat across runs.
  mls::DeterministicRandom random(1);
  auto sealed = mls::protect_private(*signed_priv, k.sender_data_secret, send_keys, random);
  if (!sealed) return field + ": protect failed: " + sealed.error().display();
  auto reopened = mls::unprotect_private(*sealed, k.sender_data_secret, receive_keys);
  // Full equality with the signed content, not just same_content, so the auth data must survive
  // the round trip too.
  if (!reopened || *reopened != *signed_priv) return field + ": own PrivateMessage does not open";
  return "";
}

std::string check(const nlohmann::json& c) {
  Case k;
  k.context.group_id = hex(c, "group_id");
  k.context.epoch = c.at("epoch").get<std::uint64_t>();
  k.context.tree_hash = hex(c, "tree_hash");
  k.context.confirmed_transcript_hash = hex(c, "confirmed_transcript_hash");
  k.signature_priv = hex(c, "signature_priv");
  k.signature_pub = hex(c, "signature_pub");
  k.encryption_secret = hex(c, "encryption_secret");
  k.sender_data_secret = hex(c, "sender_data_secret");
  k.membership_key = hex(c, "membership_key");
  for (auto [name, type] : {std::pair{"proposal", mls::ContentType::proposal},
                            std::pair{"commit", mls::ContentType::commit},
                            std::pair{"application", mls::ContentType::application}}) {
    // Types run in the order listed, and the first error stops the case.
    if (auto error = check_one(k, c, name, type); !error.empty()) return error;
  }
  return "";
}

const mls::vectors::Register registration("message-protection", check);

}  // namespace
