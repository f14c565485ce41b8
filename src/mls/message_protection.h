#pragma once
// Protection of handshake and application content: signing FramedContent, PublicMessage
// with its membership tag, and PrivateMessage with sender data and content encryption.
// Checks that need the group (sender membership, epoch, wire-format policy) belong to the
// caller; these functions only seal and open.

#include <cstdint>

#include "mls/crypto.h"
#include "mls/framed_content.h"
#include "mls/group_context.h"
#include "mls/mls_message.h"
#include "mls/random.h"
#include "mls/secret_tree.h"

namespace mls {

// Where the per-message keys come from (the epoch's secret tree). Handshake content
// (proposals and commits) and application content use separate ratchets.
class MessageKeySource {
 public:
  virtual ~MessageKeySource() = default;
  // The key for the next message this member sends from `leaf`.
  [[nodiscard]] virtual Result<RatchetKey> next_key(std::uint32_t leaf, bool handshake) = 0;
  // The key of a received generation; a key is handed out once and then forgotten.
  [[nodiscard]] virtual Result<RatchetKey> key_for(std::uint32_t leaf, bool handshake,
                                                   std::uint32_t generation) = 0;
};

// Signs content for the given wire format; the confirmation tag is left empty.
[[nodiscard]] Result<AuthenticatedContent> sign_content(WireFormat wire_format,
                                                        FramedContent content,
                                                        const GroupContext& context,
                                                        BytesView signature_private_key);
[[nodiscard]] bool verify_content(const AuthenticatedContent& content, const GroupContext& context,
                                  BytesView signature_public_key);

// MAC over the signed content and its authentication data.
[[nodiscard]] Bytes membership_tag(const AuthenticatedContent& content, const GroupContext& context,
                                   BytesView membership_key);

// Frames signed content as a PublicMessage, with a membership tag for member senders.
[[nodiscard]] PublicMessage protect_public(const AuthenticatedContent& content,
                                           const GroupContext& context, BytesView membership_key);
// Checks the membership tag of a member's PublicMessage and returns its content. The
// signature is not checked here.
[[nodiscard]] Result<AuthenticatedContent> unprotect_public(const PublicMessage& message,
                                                            const GroupContext& context,
                                                            BytesView membership_key);

// Encrypts signed content from a member with zero padding.
[[nodiscard]] Result<PrivateMessage> protect_private(const AuthenticatedContent& content,
                                                     BytesView sender_data_secret,
                                                     MessageKeySource& keys, Random& random,
                                                     std::size_t padding = 0);
// Decrypts sender data and content; the signature is not checked here.
[[nodiscard]] Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message,
                                                             BytesView sender_data_secret,
                                                             MessageKeySource& keys);
// Only the sender data of a PrivateMessage.
[[nodiscard]] Result<SenderData> open_sender_data(const PrivateMessage& message,
                                                  BytesView sender_data_secret);

}  // namespace mls
