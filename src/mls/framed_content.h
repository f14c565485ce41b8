#pragma once
// FramedContent and its authentication: the content of a handshake or application
// message before it is framed as a PublicMessage or PrivateMessage.

#include <cstdint>
#include <variant>

#include "mls/codec.h"
#include "mls/commit.h"
#include "mls/group_context.h"
#include "mls/proposal.h"

namespace mls {

enum class WireFormat : std::uint16_t {
  mls_public_message = 1,
  mls_private_message = 2,
  mls_welcome = 3,
  mls_group_info = 4,
  mls_key_package = 5,
};

enum class SenderType : std::uint8_t {
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4,
};

struct Sender {
  SenderType sender_type = SenderType::member;
  std::uint32_t index = 0;  // leaf_index for a member, sender_index for an external sender

  static Sender member(std::uint32_t leaf_index) { return {SenderType::member, leaf_index}; }
  friend bool operator==(const Sender&, const Sender&) = default;
};

enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // application_data, proposal or commit: the variant index plus one is the content type.
  std::variant<Bytes, Proposal, Commit> content;

  [[nodiscard]] ContentType content_type() const {
    return static_cast<ContentType>(content.index() + 1);
  }
  friend bool operator==(const FramedContent&, const FramedContent&) = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  friend bool operator==(const FramedContentAuthData&, const FramedContentAuthData&) = default;
};

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::mls_private_message;
  FramedContent content;
  FramedContentAuthData auth;
  friend bool operator==(const AuthenticatedContent&, const AuthenticatedContent&) = default;
};

void write(Writer& w, const Sender& v);
void read(Reader& r, Sender& v);
void write(Writer& w, const FramedContent& v);
void read(Reader& r, FramedContent& v);
// Writes the body selected by the content type (application data, proposal or commit).
void write_content_body(Writer& w, const FramedContent& v);
// Reads the body of the given content type into v.content.
void read_content_body(Reader& r, FramedContent& v, ContentType type);
void write(Writer& w, const FramedContentAuthData& v, ContentType type);
void read(Reader& r, FramedContentAuthData& v, ContentType type);
void write(Writer& w, const AuthenticatedContent& v);
void read(Reader& r, AuthenticatedContent& v);

// A content type byte, failing with UnknownValue outside 1..3.
ContentType read_content_type(Reader& r);

// The bytes a sender signs: FramedContentTBS. The group context takes part for member and
// new-member-commit senders. Too large to encode gives empty bytes.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext& context);

}  // namespace mls
