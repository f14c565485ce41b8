/*
 * Encodes and decodes the wire messages: PublicMessage, PrivateMessage, SenderData and the
 * MLSMessage wrapper. decode_mls_message is the checked entry point. It decodes a whole buffer,
 * requires protocol version 1.0, requires a KeyPackage body's version to match the outer version,
 * and rejects trailing bytes through r.finish.
 */
#include "mls/mls_message.h"

namespace mls {

void write(Writer& w, const PublicMessage& v) {
  write(w, v.content);
  write(w, v.auth, v.content.content_type());
  // The membership tag is on the wire only for member senders; read mirrors this, so other senders
  // decode with an empty tag.
  if (v.content.sender.sender_type == SenderType::member) w.opaque(v.membership_tag);
}

void read(Reader& r, PublicMessage& v) {
  read(r, v.content);
  // Stops here when the content failed, since content_type() of half-read content would choose the
  // auth layout.
  if (r.failed()) return;
  read(r, v.auth, v.content.content_type());
  if (v.content.sender.sender_type == SenderType::member) v.membership_tag = r.opaque();
}

void write(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.u8(static_cast<std::uint8_t>(v.content_type));
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}

void read(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.content_type = read_content_type(r);
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

void write(Writer& w, const SenderData& v) {
  w.u32(v.leaf_index);
  w.u32(v.generation);
  w.raw(v.reuse_guard);
}

void read(Reader& r, SenderData& v) {
  v.leaf_index = r.u32();
  v.generation = r.u32();
  auto guard = r.raw(4);
  // Copies only on success, so a short input leaves reuse_guard unchanged.
  if (r.ok()) std::copy(guard.begin(), guard.end(), v.reuse_guard.begin());
}

void write(Writer& w, const MLSMessage& v) {
  w.u16(v.version);
  // The wire-format tag is taken from the body's alternative, and read_tagged_alternative reads it
  // back to pick the alternative.
  w.u16(static_cast<std::uint16_t>(v.wire_format()));
  write_alternative(w, v.body);
}

void read(Reader& r, MLSMessage& v) {
  v.version = r.u16();
  read_tagged_alternative<std::uint16_t>(r, v.body);
}

Result<MLSMessage> decode_mls_message(BytesView bytes) {
  Reader r(bytes);
  MLSMessage message;
  read(r, message);
  if (r.failed()) return std::unexpected(r.error());
  if (message.version != kProtocolVersionMls10) {
    return std::unexpected(decoding_error("MlsMessage protocol version is not 1.0"));
  }
  if (const auto* kp = std::get_if<KeyPackage>(&message.body);
      kp && kp->version != message.version) {
    return std::unexpected(
        decoding_error("KeyPackage protocol version does not match MlsMessage version."));
  }
  // Runs last, so trailing bytes fail even after a well-formed message.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return message;
}

}  // namespace mls
