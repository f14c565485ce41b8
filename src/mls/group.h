#pragma once
// An MLS group as one member sees it: the current epoch (context, tree, own private keys,
// epoch secrets, secret tree, transcript hash), the member's own commit while it is
// pending, and the proposals received in this epoch. Every change builds the next epoch
// as a new value, so a refused message or commit leaves the group exactly as it was.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "mls/crypto.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/mls_message.h"
#include "mls/random.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/treekem.h"

namespace mls {

struct GroupConfig {
  // Handshake messages are sent as PrivateMessage, and PublicMessage handshakes from
  // members are refused. Off: sent as PublicMessage and both framings accepted.
  bool encrypt_handshake = true;
  std::size_t padding = 0;
  SenderRatchetConfiguration ratchet;
  // Welcomes carry the ratchet tree in their GroupInfo.
  bool ratchet_tree_extension = true;
  // Resumption PSKs of past epochs that stay available to later commits.
  std::size_t resumption_psks_kept = 0;
  // Large batches of public-key work (the leaf signatures of a joined tree, the
  // encryptions of a path to a large resolution) run on up to this many short-lived
  // threads of the library's own. 0: one per hardware thread; 1: the calling thread only.
  unsigned worker_threads = 0;
};

// A key package of this member together with the private keys a Welcome to it needs.
struct KeyPackageSecrets {
  const KeyPackage* key_package = nullptr;
  BytesView init_private_key;
  BytesView encryption_private_key;
};
// Finds a key package of this member by its KeyPackageRef.
using KeyPackageLookup = std::function<std::optional<KeyPackageSecrets>(BytesView ref)>;
// Finds an external PSK by its id.
using PskLookup = std::function<std::optional<Bytes>(BytesView psk_id)>;

// The member's own signing identity in the group.
struct SigningIdentity {
  Credential credential;
  Bytes signature_public_key;
  SecretBytes signature_private_key;
};

// Everything one epoch holds.
struct EpochState {
  GroupContext context;
  RatchetTree tree;
  TreePrivateKeys private_keys;
  EpochSecrets secrets;
  SecretTree secret_tree;
  Bytes interim_transcript_hash;
};

// A commit whose effect has been computed but not applied.
class StagedCommit {
 public:
  [[nodiscard]] std::uint64_t epoch() const { return next_->context.epoch; }
  // The commit removes the member that staged it.
  [[nodiscard]] bool removes_self() const { return removes_self_; }
  [[nodiscard]] const std::vector<Proposal>& proposals() const { return proposals_; }

 private:
  friend class Group;
  std::unique_ptr<EpochState> next_;
  bool removes_self_ = false;
  std::vector<Proposal> proposals_;
};

// A proposal another member sent, checked but not yet kept. Only the group makes these, so
// what `Group::store_pending_proposal` keeps is always a proposal it has verified.
class QueuedProposal {
 public:
  [[nodiscard]] const Proposal& proposal() const { return proposal_; }
  [[nodiscard]] const Sender& sender() const { return sender_; }
  [[nodiscard]] const Bytes& ref() const { return ref_; }  // its ProposalRef
  [[nodiscard]] std::uint64_t epoch() const { return epoch_; }

 private:
  friend class Group;
  Proposal proposal_;
  Sender sender_;
  Bytes ref_;
  std::uint64_t epoch_ = 0;
};

struct ProcessedMessage {
  Sender sender;
  // application data, proposal, commit
  std::variant<Bytes, QueuedProposal, StagedCommit> content;
};

struct CommitOutput {
  MLSMessage commit;
  std::optional<MLSMessage> welcome;  // when the commit adds members
};

class Group {
 public:
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  // A new group at epoch 0 with the founder alone at leaf 0. `leaf` brings the founder's
  // credential, signature key, capabilities, lifetime and extensions; its encryption key
  // and signature are made here.
  [[nodiscard]] static Result<Group> create(Bytes group_id, LeafNode leaf, SigningIdentity signer,
                                            Extensions group_extensions, GroupConfig config,
                                            Random& random);
  // Joins from a Welcome addressed to one of this member's key packages. The tree comes
  // from the GroupInfo's ratchet_tree extension unless `tree` is given.
  [[nodiscard]] static Result<Group> join(const Welcome& welcome, const KeyPackageLookup& key_packages,
                                          SigningIdentity signer, GroupConfig config,
                                          std::optional<RatchetTreeNodes> tree = std::nullopt,
                                          const PskLookup& psks = {});

  [[nodiscard]] const Bytes& group_id() const { return epoch_->context.group_id; }
  [[nodiscard]] std::uint64_t epoch() const { return epoch_->context.epoch; }
  [[nodiscard]] std::uint32_t own_leaf_index() const { return own_leaf_; }
  [[nodiscard]] bool is_active() const { return active_; }
  [[nodiscard]] bool has_pending_commit() const { return pending_ != nullptr; }
  [[nodiscard]] const GroupContext& context() const { return epoch_->context; }
  [[nodiscard]] const RatchetTree& tree() const { return epoch_->tree; }
  [[nodiscard]] BytesView epoch_authenticator() const {
    return epoch_->secrets.epoch_authenticator.span();
  }
  [[nodiscard]] Result<SecretBytes> export_secret(std::string_view label, BytesView context,
                                                  std::size_t length) const;

  // Commits `proposals` (by value) and every proposal received in this epoch (by
  // reference), with an UpdatePath where the proposals require one (an empty commit
  // always has one), and stages the result as the pending commit.
  [[nodiscard]] Result<CommitOutput> commit(std::vector<Proposal> proposals, Random& random,
                                            std::uint64_t now);
  // Validates the key packages, then commits one Add for each.
  [[nodiscard]] Result<CommitOutput> add_members(const std::vector<KeyPackage>& key_packages,
                                                 Random& random, std::uint64_t now);
  // Commits one Remove per leaf index, in the given order.
  [[nodiscard]] Result<CommitOutput> remove_members(const std::vector<std::uint32_t>& leaves,
                                                    Random& random, std::uint64_t now);
  [[nodiscard]] Result<void> merge_pending_commit();
  void clear_pending_commit() { pending_.reset(); }

  // A proposal of this member, framed for sending; it is kept for the epoch's commits.
  [[nodiscard]] Result<MLSMessage> propose(Proposal proposal, Random& random);
  [[nodiscard]] Result<MLSMessage> protect_application(BytesView data, Random& random);

  // Opens and checks a message of another member. Commits come back staged, proposals
  // queued: neither changes the group until merged or stored. On any failure the group is
  // unchanged.
  [[nodiscard]] Result<ProcessedMessage> process(const MLSMessage& message, std::uint64_t now);
  // Keeps a proposal from `process` for the epoch's commits (own and received ones). A
  // proposal of another epoch is refused.
  [[nodiscard]] Result<void> store_pending_proposal(QueuedProposal proposal);
  [[nodiscard]] Result<void> merge_staged_commit(StagedCommit staged);

 private:
  // Tests reach the epoch's keys through this to frame commits of their own making.
  friend struct GroupTestAccess;
  Group() = default;

  struct CachedProposal {
    Proposal proposal;
    Sender sender;
  };
  struct ResolvedProposal {
    Proposal proposal;
    Sender sender;
  };

  [[nodiscard]] Result<void> check_usable() const;
  [[nodiscard]] WireFormat handshake_wire_format() const;
  [[nodiscard]] FramedContent new_content() const;
  [[nodiscard]] Result<AuthenticatedContent> sign(WireFormat wire_format, FramedContent content) const;
  [[nodiscard]] Result<MLSMessage> seal(const AuthenticatedContent& content, Random& random);
  [[nodiscard]] Result<AuthenticatedContent> open(const MLSMessage& message,
                                                  std::optional<ReceivedKey>& used_key);
  [[nodiscard]] Result<std::vector<ResolvedProposal>> resolve(const Commit& commit,
                                                              const Sender& committer) const;
  [[nodiscard]] Result<StagedCommit> stage_received_commit(const AuthenticatedContent& content,
                                                           std::uint64_t now);
  [[nodiscard]] Result<Bytes> proposal_ref(const AuthenticatedContent& content) const;
  void advance(std::unique_ptr<EpochState> next);
  [[nodiscard]] std::function<std::optional<Bytes>(const PreSharedKeyID&)> psk_resolver() const;

  std::unique_ptr<EpochState> epoch_;
  GroupConfig config_;
  SigningIdentity signer_;
  std::uint32_t own_leaf_ = 0;
  bool active_ = true;
  std::unique_ptr<StagedCommit> pending_;
  std::map<Bytes, CachedProposal> proposals_;  // by ProposalRef, received in this epoch
  std::vector<Bytes> proposal_order_;          // refs in arrival order
  std::map<Bytes, HpkeKeyPair> own_update_keys_;  // by ProposalRef of our own Updates
  PskLookup psks_;
  std::map<std::uint64_t, SecretBytes> resumption_psks_;  // of past epochs, by epoch
};

}  // namespace mls
