/*
 * Applies a decoded voice event to the session and works out the gateway messages to send in
 * reply. handle_voice_event drops events for any channel but the current one, and apply dispatches
 * on the event's alternative. The handlers drive the MLS helpers on session.mls and
 * session.pending_identity and turn their failures into VoiceError. Rejected and Removed reset the
 * session and end the connection with an error. Ready, AddMember, RemoveMember and Moved can
 * produce messages; the other kinds produce none.
 */
#include "engine/voice_event_handling.h"

#include <optional>
#include <utility>

#include "e2ee/commit_processing.h"
#include "e2ee/member_addition.h"
#include "e2ee/member_removal.h"
#include "e2ee/mls_group.h"
#include "e2ee/mls_identity.h"
#include "e2ee/voice_group.h"
#include "e2ee/welcome_join.h"
#include "engine/relay_connection.h"
#include "engine/video_send.h"
#include "engine/voice_session.h"

namespace zandrel::engine {
namespace {

using Messages = std::vector<GatewayMessage>;
using Result = std::expected<Messages, VoiceError>;

// The engine now holds a group it founded or joined: frames opened in it count as newer
// than any of the groups before, and sources waiting for one can send their keyframes.
void entered_group(VoiceSession& session) {
  // Raised on every found or join and never lowered, so a group founded again on the same channel
  // orders after the one before.
  ++session.group_generation;
  video_senders_entered_group(session);
}

// Founds the channel's group in place of any group before.
Result found_group(VoiceSession& session, std::uint64_t channel) {
  auto created =
      e2ee::create_voice_group(session.pending_identity, session.mls, session.user, channel);
  // On failure no group is entered and the generation stays unchanged.
  if (!created) return std::unexpected(VoiceError(std::move(created.error())));
  entered_group(session);
  return Messages{};
}

Result on_ready(VoiceSession& session, VoiceEvent::Ready& ready) {
  // Any ticket length other than 16 ends the connection as an unexpected relay answer, before any
  // session state changes.
  if (ready.ticket.size() != 16) return std::unexpected(VoiceError::unexpected_sfu_answer());
  SfuAssignment assignment{std::move(ready.sfu), ready.channel, {}, ready.participant};
  std::copy(ready.ticket.begin(), ready.ticket.end(), assignment.ticket.begin());
  session.sfu_assignment = std::move(assignment);

  // Decided before the group work but appended after it, so the voice state update follows the key
  // package message. It is only sent while a stream or video is on.
  std::optional<GatewayMessage> update;
  if (session.self_stream || session.self_video) {
    update = GatewayMessage::UpdateVoiceState{session.self_muted, session.self_deafened,
                                              session.self_stream, session.self_video};
  }

  Messages messages;
  if (ready.create_group) {
    // On failure the relay assignment stored above stays while the error is returned.
    if (auto founded = found_group(session, ready.channel); !founded) return founded;
  } else {
    auto identity = e2ee::new_member_identity(e2ee::decimal_user_id(session.user));
    if (!identity) return std::unexpected(VoiceError(std::move(identity.error())));
    auto key_package = e2ee::build_key_package(*identity);
    if (!key_package) return std::unexpected(VoiceError(std::move(key_package.error())));
    // Kept only once its key package was built; join_from_welcome later uses it in on_welcome.
    session.pending_identity = std::move(*identity);
    messages.emplace_back(GatewayMessage::VoiceKeyPackage{ready.channel, std::move(*key_package)});
  }
  if (update) messages.push_back(std::move(*update));
  return messages;
}

Result on_add_member(VoiceSession& session, const VoiceEvent::AddMember& add) {
  // Without MLS state the event is ignored.
  if (!session.mls) return Messages{};
  auto added = e2ee::add_member_and_commit(*session.mls, add.key_package);
  if (!added) return std::unexpected(VoiceError(std::move(added.error())));
  Messages messages;
  messages.emplace_back(GatewayMessage::VoiceCommit{
      add.channel, std::move(added->commit), CommitWelcome{add.user, std::move(added->welcome)}});
  return messages;
}

Result on_remove_member(VoiceSession& session, const VoiceEvent::RemoveMember& remove) {
  if (!session.mls || !session.mls->group) return Messages{};
  // Every leaf whose credential names the user, own leaf included, in leaf order.
  const auto identity = e2ee::decimal_user_id(remove.user);
  std::vector<std::uint32_t> leaves;
  // Matching by decimal user id can collect several leaves, the local member's own included.
  for (const auto& [leaf, member] : e2ee::group_members(*session.mls->group)) {
    if (member == identity) leaves.push_back(leaf);
  }
  if (leaves.empty()) return Messages{};
  auto removed = e2ee::remove_members_and_commit(*session.mls, leaves);
  if (!removed) return std::unexpected(VoiceError(std::move(removed.error())));
  Messages messages;
  messages.emplace_back(
      GatewayMessage::VoiceCommit{remove.channel, std::move(removed->commit), std::nullopt});
  return messages;
}

Result on_commit(VoiceSession& session, const VoiceEvent::Commit& commit) {
  if (!session.mls) return Messages{};
  auto outcome = e2ee::process_commit(*session.mls, commit.commit);
  if (!outcome) return std::unexpected(VoiceError(std::move(outcome.error())));
  // Dropping the MLS state makes later AddMember, RemoveMember and Commit events no-ops.
  if (outcome->kind == e2ee::CommitOutcome::Kind::SelfRemoved) session.mls.reset();
  return Messages{};
}

Result on_welcome(VoiceSession& session, const VoiceEvent::Welcome& welcome) {
  // Without a pending identity the Welcome is ignored and the group stays.
  const bool joining = session.pending_identity.has_value();
  auto joined = e2ee::join_from_welcome(session.pending_identity, session.mls, welcome.welcome);
  if (!joined) return std::unexpected(VoiceError(std::move(joined.error())));
  if (joining) entered_group(session);
  return Messages{};
}

Result on_moved(VoiceSession& session, const VoiceEvent::Moved& moved) {
  const bool muted = session.self_muted;
  const bool deafened = session.self_deafened;
  // Clears channel, relay assignment, identity and group; the channel is set again right after so
  // that events for the new one pass the filter in handle_voice_event.
  reset_voice_session(session);
  session.channel = moved.to;
  session.self_muted = muted;
  session.self_deafened = deafened;
  Messages messages;
  // Asks to join the new channel with the mute and deafen state the user had.
  messages.emplace_back(GatewayMessage::JoinVoice{moved.to, muted, deafened});
  return messages;
}

Result apply(VoiceSession& session, VoiceEvent::Variant& event) {
  if (auto* e = std::get_if<VoiceEvent::Ready>(&event)) return on_ready(session, *e);
  if (auto* e = std::get_if<VoiceEvent::Rejected>(&event)) {
    // Reset before the error so nothing of the channel survives the end of the connection.
    reset_voice_session(session);
    return std::unexpected(VoiceError::rejected(std::move(e->reason)));
  }
  if (auto* e = std::get_if<VoiceEvent::AddMember>(&event)) return on_add_member(session, *e);
  if (auto* e = std::get_if<VoiceEvent::RemoveMember>(&event)) return on_remove_member(session, *e);
  if (auto* e = std::get_if<VoiceEvent::Commit>(&event)) return on_commit(session, *e);
  if (auto* e = std::get_if<VoiceEvent::Welcome>(&event)) return on_welcome(session, *e);
  if (auto* e = std::get_if<VoiceEvent::CreateGroup>(&event)) {
    return found_group(session, e->channel);
  }
  if (std::holds_alternative<VoiceEvent::Removed>(event)) {
    reset_voice_session(session);
    return std::unexpected(VoiceError::removed());
  }
  if (auto* e = std::get_if<VoiceEvent::Moved>(&event)) return on_moved(session, *e);
  return Messages{};  // KeyframeRequest: the command has already acted on it
}

}  // namespace

std::expected<std::vector<GatewayMessage>, VoiceError> handle_voice_event(VoiceSession& session,
                                                                         VoiceEvent event) {
  // Example: with session.channel 7, an event for channel 8, or any event while no channel is set,
  // returns no messages and changes nothing.
  if (!session.channel || *session.channel != event.channel()) return Messages{};
  return apply(session, event.value);
}

}  // namespace zandrel::engine
