/*
 * Encodes and decodes the framed content of handshake and application messages and builds the
 * bytes a sender signs. Content type and variant index stay in step: the type byte written is
 * always content_type(), and reading maps the type back to an alternative. Readers check the
 * Reader's failure state before using a value that selects what follows.
 */
#include "mls/framed_content.h"

namespace mls {

void write(Writer& w, const Sender& v) {
  w.u8(static_cast<std::uint8_t>(v.sender_type));
  // Only member and external senders carry an index; read sets it to zero for the new-member
  // types, so a round trip compares equal.
  if (v.sender_type == SenderType::member || v.sender_type == SenderType::external) {
    w.u32(v.index);
  }
}

void read(Reader& r, Sender& v) {
  const auto type = r.u8();
  if (r.failed()) return;
  if (type < 1 || type > 4) {
    r.fail(unknown_value(type));
    return;
  }
  v.sender_type = static_cast<SenderType>(type);
  v.index = (type == 1 || type == 2) ? r.u32() : 0;
}

ContentType read_content_type(Reader& r) {
  const auto type = r.u8();
  if (r.ok() && (type < 1 || type > 3)) r.fail(unknown_value(type));
  // On failure application is returned only as a placeholder; callers must test the Reader before
  // using it.
  return r.ok() ? static_cast<ContentType>(type) : ContentType::application;
}

void write_content_body(Writer& w, const FramedContent& v) { write_alternative(w, v.content); }

void read_content_body(Reader& r, FramedContent& v, ContentType type) {
  // The type minus one picks the variant alternative: commit (3) reads into Commit at index 2.
  read_alternative(r, v.content, static_cast<std::size_t>(type) - 1);
}

void write(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  write(w, v.sender);
  w.opaque(v.authenticated_data);
  w.u8(static_cast<std::uint8_t>(v.content_type()));
  write_content_body(w, v);
}

void read(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  read(r, v.sender);
  v.authenticated_data = r.opaque();
  const auto type = read_content_type(r);
  if (r.failed()) return;
  read_content_body(r, v, type);
}

void write(Writer& w, const FramedContentAuthData& v, ContentType type) {
  w.opaque(v.signature);
  // Only commits carry a confirmation tag, which is why the auth data needs the content type to be
  // read or written.
  if (type == ContentType::commit) w.opaque(v.confirmation_tag);
}

void read(Reader& r, FramedContentAuthData& v, ContentType type) {
  v.signature = r.opaque();
  if (type == ContentType::commit) v.confirmation_tag = r.opaque();
}

void write(Writer& w, const AuthenticatedContent& v) {
  w.u16(static_cast<std::uint16_t>(v.wire_format));
  write(w, v.content);
  write(w, v.auth, v.content.content_type());
}

void read(Reader& r, AuthenticatedContent& v) {
  const auto wire_format = r.u16();
  if (r.ok() && (wire_format < 1 || wire_format > 5)) {
    r.fail(unknown_value(wire_format));
    return;
  }
  v.wire_format = static_cast<WireFormat>(wire_format);
  read(r, v.content);
  if (r.failed()) return;
  read(r, v.auth, v.content.content_type());
}

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext& context) {
  Writer w(256);
  w.u16(kProtocolVersionMls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  write(w, content);
  // The group context is appended for member and new-member-commit senders only, tying their
  // signature to the group's current state.
  if (content.sender.sender_type == SenderType::member ||
      content.sender.sender_type == SenderType::new_member_commit) {
    write(w, context);
  }
  auto out = w.finish();
  return out ? std::move(*out) : Bytes{};
}

}  // namespace mls
