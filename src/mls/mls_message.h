#pragma once
// The framed messages and MLSMessage, the envelope of everything sent between members.

#include <array>
#include <cstdint>
#include <variant>

#include "mls/codec.h"
#include "mls/framed_content.h"
#include "mls/key_package.h"
#include "mls/welcome.h"

namespace mls {

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};
  friend bool operator==(const SenderData&, const SenderData&) = default;
};

struct MLSMessage {
  std::uint16_t version = kProtocolVersionMls10;
  // The variant index plus one is the wire format.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;

  [[nodiscard]] WireFormat wire_format() const {
    return static_cast<WireFormat>(body.index() + 1);
  }
  friend bool operator==(const MLSMessage&, const MLSMessage&) = default;
};

void write(Writer& w, const PublicMessage& v);
void read(Reader& r, PublicMessage& v);
void write(Writer& w, const PrivateMessage& v);
void read(Reader& r, PrivateMessage& v);
void write(Writer& w, const SenderData& v);
void read(Reader& r, SenderData& v);
void write(Writer& w, const MLSMessage& v);
void read(Reader& r, MLSMessage& v);

// Decodes received bytes as one MLSMessage. Faults are reported in a fixed order: too short
// for the header, unknown wire format, malformed body, protocol version other than 1.0
// (checked after the body), key package version, and finally bytes left over.
[[nodiscard]] Result<MLSMessage> decode_mls_message(BytesView bytes);

}  // namespace mls
