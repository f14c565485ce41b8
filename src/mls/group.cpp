/*
 * Keeps one member's view of a group across epochs: creating or joining it, sending proposals,
 * application messages and commits, and processing what others send. The current epoch lives in an
 * EpochState behind epoch_; a commit is never applied in place but built on a copy, checked by
 * apply_proposals, keyed by run_key_schedule and held as a StagedCommit (pending_ for one's own)
 * until merge_pending_commit or merge_staged_commit swaps it in through advance. Received
 * proposals are cached by reference in proposals_, their arrival order in proposal_order_, and
 * both are cleared at each merge. While a pending commit exists, proposing, sending application
 * data and committing are refused.
 */
#include "mls/group.h"

#include <algorithm>
#include <set>

#include <openssl/crypto.h>

#include "mls/crypto_labeled.h"
#include "mls/leaf_node_validation.h"
#include "mls/message_protection.h"
#include "mls/transcript_hash.h"
#include "mls/tree_math.h"

namespace mls {

namespace tm = tree_math;

namespace {

// Shorthands for errors of the Validation and State kinds.
Error invalid(std::string text) { return Error(ErrorKind::Validation, std::move(text)); }
Error state_error(std::string text) { return Error(ErrorKind::State, std::move(text)); }

// Encoded bytes of a value that may hold secrets; wiped by the destructor.
struct WipedBytes {
  Bytes bytes;
  // Cleanses whatever the vector holds at destruction, so every return path of the Welcome loop
  // below wipes the encoded GroupSecrets.
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

template <typename T>
Result<Bytes> encoded(const T& value) {
  return encode(value);
}

// Hands out keys of received messages without advancing the ratchet; the caller commits
// the used key once the whole message has been accepted.
class DeferredKeys final : public MessageKeySource {
 public:
  // Holds references only: the secret tree, the member tree and the used slot must outlive this
  // object.
  DeferredKeys(SecretTree& tree, const RatchetTree& members, std::optional<ReceivedKey>& used)
      : tree_(tree), members_(members), used_(used) {}

  Result<RatchetKey> next_key(std::uint32_t leaf, bool handshake) override {
    // Sending keys come straight from the sender's ratchet of the chosen type; nothing is deferred
    // on this path.
    return tree_.next_key(leaf, handshake ? RatchetType::handshake : RatchetType::application);
  }
  Result<RatchetKey> key_for(std::uint32_t leaf, bool handshake, std::uint32_t generation) override {
    // An empty or unknown leaf is refused before the secret tree is touched.
    if (!members_.leaf(leaf)) return fail(ErrorKind::Validation, "The sender is not a member of the group.");
    auto received = tree_.received_key(
        leaf, handshake ? RatchetType::handshake : RatchetType::application, generation);
    if (!received) return std::unexpected(received.error());
    // Key and nonce are cloned because the received key itself is moved into used_, where the
    // caller later hands it to SecretTree::commit.
    RatchetKey key{received->key.generation, received->key.key.clone(), received->key.nonce.clone()};
    used_ = std::move(*received);
    return key;
  }

 private:
  SecretTree& tree_;
  const RatchetTree& members_;
  std::optional<ReceivedKey>& used_;
};

// The effect of a commit's proposals, checked and applied to the next epoch's tree.
struct AppliedProposals {
  // Pointers into the key packages of the proposal list given to apply_proposals; they stay valid
  // only while that list is neither moved nor destroyed.
  std::vector<std::pair<std::uint32_t, const KeyPackage*>> added;  // leaf index, key package
  std::vector<PreSharedKeyID> psks;
  // Set when a Remove names the local member's leaf; the receiver then stages the commit without
  // following the group.
  bool removes_own_leaf = false;
  // True for an empty list and for any Update, Remove or GroupContextExtensions; a list of only
  // Adds and PSKs leaves it false.
  bool path_required = false;
};

bool contains_leaf(const std::vector<std::uint32_t>& list, std::uint32_t leaf) {
  return std::find(list.begin(), list.end(), leaf) != list.end();
}

EpochState copy_public_part(const EpochState& e) {
  // Secrets, secret tree and interim transcript hash stay default here; run_key_schedule and the
  // commit paths fill them in.
  EpochState next;
  next.context = e.context;
  next.tree = e.tree;
  next.private_keys = e.private_keys.clone();
  return next;
}

// Drops private keys whose node is blank now or holds another public key.
void forget_stale_keys(EpochState& e, std::uint32_t own_leaf) {
  // Only nodes on the member's own direct path can hold its parent private keys, so only those are
  // examined; a key is kept just when its node still exists and carries the same public key.
  for (auto p : tm::direct_path(tm::leaf_to_node(own_leaf), e.tree.n_leaves())) {
    const auto* key = e.private_keys.key(p);
    if (!key) continue;
    const auto* node = e.tree.parent_node(p);
    if (!node || node->encryption_key != key->public_key) e.private_keys.forget(p);
  }
}

// Finds the value of one PSK, external or resumption.
using PskResolver = std::function<std::optional<Bytes>(const PreSharedKeyID&)>;

Result<SecretBytes> psk_secret_of(const std::vector<PreSharedKeyID>& ids, const PskResolver& resolve) {
  // encoded_ids and values own the bytes that each PskInput views, so the inputs are built only
  // after all of them are stored.
  std::vector<Bytes> encoded_ids;
  std::vector<Bytes> values;
  for (const auto& id : ids) {
    std::optional<Bytes> psk = resolve(id);
    // Every id is resolved before any derivation, so one missing PSK fails with Storage and
    // nothing is derived.
    if (!psk) return fail(ErrorKind::Storage, "A pre-shared key that the commit names is not available.");
    auto e = encode(id);
    if (!e) return std::unexpected(e.error());
    encoded_ids.push_back(std::move(*e));
    values.push_back(std::move(*psk));
  }
  std::vector<PskInput> inputs;
  for (std::size_t i = 0; i < ids.size(); ++i) inputs.push_back({encoded_ids[i], values[i]});
  auto secret = make_psk_secret(inputs);
  // The resolved PSK values are plain Bytes and are wiped once the combined secret has been
  // derived.
  for (auto& v : values) OPENSSL_cleanse(v.data(), v.size());
  return secret;
}

// Computes the epoch after a commit from the commit secret; returns the joiner secret
// and PSK secret for Welcomes.
struct ScheduleOutput {
  SecretBytes joiner_secret;
  SecretBytes psk_secret;
};

Result<ScheduleOutput> run_key_schedule(EpochState& next, const EpochState& current,
                                        BytesView commit_secret,
                                        const std::vector<PreSharedKeyID>& psks,
                                        const PskResolver& lookup,
                                        const SenderRatchetConfiguration& ratchet) {
  // next.context must already hold the new epoch, tree hash and confirmed transcript hash, since
  // its encoding enters both the joiner and the epoch secret.
  auto ctx = encode(next.context);
  if (!ctx) return std::unexpected(ctx.error());
  auto psk_secret = psk_secret_of(psks, lookup);
  if (!psk_secret) return std::unexpected(psk_secret.error());
  // The joiner comes from the current epoch's init secret and the commit secret; the epoch secret
  // then mixes in the PSK secret.
  SecretBytes joiner = make_joiner_secret(current.secrets.init_secret.span(), commit_secret, *ctx);
  SecretBytes epoch_secret = make_epoch_secret(joiner.span(), psk_secret->span(), *ctx);
  next.secrets = derive_epoch_secrets(epoch_secret.span());
  // The next secret tree is sized to the next tree's leaf count, which adds and removes may have
  // changed.
  next.secret_tree = SecretTree(next.secrets.encryption_secret.clone(), next.tree.n_leaves(), ratchet);
  // Joiner and PSK secret are handed back because a committer that adds members needs them to
  // build the Welcome.
  return ScheduleOutput{std::move(joiner), std::move(*psk_secret)};
}

// A leaf that a commit puts into the tree must not share a key with any other node.
Result<void> check_keys_unique(const RatchetTree& tree, std::uint32_t leaf_index,
                               const char* signature_text, const char* encryption_text) {
  // The leaf at leaf_index must be occupied; it is dereferenced without a check.
  const LeafNode& leaf = *tree.leaf(leaf_index);
  for (std::uint32_t n = 0; n < tree.width(); ++n) {
    const Node* node = tree.node(n);
    // Blank nodes and the leaf's own node are skipped; other leaves are compared on signature and
    // encryption key, parent nodes on encryption key only.
    if (!node || n == tm::leaf_to_node(leaf_index)) continue;
    if (const LeafNode* other = node->leaf()) {
      if (other->signature_key == leaf.signature_key) return std::unexpected(invalid(signature_text));
      if (other->encryption_key == leaf.encryption_key) return std::unexpected(invalid(encryption_text));
    } else if (const ParentNode* parent = node->parent();
               parent && parent->encryption_key == leaf.encryption_key) {
      return std::unexpected(invalid(encryption_text));
    }
  }
  return {};
}

// Checks a commit's proposal list and applies it to `next`: group context extensions,
// updates, removes, adds, in that order. PSKs are collected for the key schedule.
Result<AppliedProposals> apply_proposals(EpochState& next,
                                         const std::vector<std::pair<Proposal, Sender>>& list,
                                         std::uint32_t committer, std::uint32_t own_leaf,
                                         std::uint64_t now) {
  AppliedProposals out;
  // A reference, not a copy: the first loop runs before any mutation, so there it still shows the
  // tree of the current epoch.
  const RatchetTree& before = next.tree;
  std::vector<std::uint32_t> touched;  // leaves with an Update or Remove
  std::set<Bytes> psk_ids;
  const GroupContextExtensions* gce = nullptr;
  // A commit with no proposals at all must carry a path.
  out.path_required = list.empty();

  for (const auto& [proposal, sender] : list) {
    switch (proposal.proposal_type()) {
      case ProposalType::add: {
        const auto& kp = std::get<Add>(proposal.content).key_package;
        if (auto ok = validate_key_package(kp, now); !ok) return std::unexpected(ok.error());
        break;
      }
      case ProposalType::update: {
        // An Update must come from a member whose leaf is occupied in the current tree.
        if (sender.sender_type != SenderType::member || !before.leaf(sender.index)) {
          return std::unexpected(invalid("Update from a non-member."));
        }
        if (sender.index == committer) {
          return std::unexpected(invalid("The committer can not commit its own Update proposal."));
        }
        // touched records every leaf an Update or Remove names, so two such proposals for one leaf
        // are refused whatever their types.
        if (contains_leaf(touched, sender.index)) {
          return std::unexpected(invalid("Two proposals change the same leaf."));
        }
        const LeafNode& leaf = std::get<Update>(proposal.content).leaf_node;
        if (leaf.leaf_node_source != LeafNodeSource::update) {
          return std::unexpected(invalid("The leaf node of an Update proposal is not valid."));
        }
        // The Update's leaf has to bring a new encryption key.
        if (leaf.encryption_key == before.leaf(sender.index)->encryption_key) {
          return std::unexpected(invalid("An Update proposal's leaf keeps the member's encryption key."));
        }
        touched.push_back(sender.index);
        out.path_required = true;
        break;
      }
      case ProposalType::remove: {
        const auto removed = std::get<Remove>(proposal.content).removed;
        if (!before.leaf(removed)) return std::unexpected(invalid("A Remove proposal names a blank or unknown leaf."));
        if (removed == committer) return std::unexpected(invalid("The committer can not remove itself."));
        if (contains_leaf(touched, removed)) {
          return std::unexpected(invalid("Two proposals change the same leaf."));
        }
        touched.push_back(removed);
        out.path_required = true;
        break;
      }
      case ProposalType::psk: {
        const auto& id = std::get<PreSharedKey>(proposal.content).psk;
        // The nonce must be Nh bytes, 32 for SHA-256.
        if (id.psk_nonce.size() != kHashLength) {
          return std::unexpected(invalid("The nonce of a pre-shared key has the wrong length."));
        }
        if (id.psktype == PSKType::resumption && id.usage != ResumptionPSKUsage::application) {
          return std::unexpected(invalid("A commit can only use resumption pre-shared keys of the application usage."));
        }
        // PSK ids are compared through their encodings in a set; a second insert of the same
        // encoding fails.
        auto e = encode(id);
        if (!e || !psk_ids.insert(*e).second) {
          return std::unexpected(invalid("A pre-shared key is named twice."));
        }
        out.psks.push_back(id);
        break;
      }
      case ProposalType::group_context_extensions:
        if (gce) return std::unexpected(invalid("More than one GroupContextExtensions proposal."));
        gce = &std::get<GroupContextExtensions>(proposal.content);
        out.path_required = true;
        break;
      case ProposalType::reinit:
        return std::unexpected(invalid("ReInit proposals are not supported."));
      case ProposalType::external_init:
        return std::unexpected(invalid("ExternalInit proposals are only allowed in external commits."));
    }
  }

  // Extension checks of the new group context run before any tree change, so a bad proposal leaves
  // the tree untouched.
  if (gce) {
    if (has_duplicate_extensions(gce->extensions)) {
      return std::unexpected(invalid("The GroupContextExtensions proposal repeats an extension."));
    }
    // These belong in leaves and GroupInfos, never in the group context.
    for (const auto& ext : gce->extensions) {
      const auto type = static_cast<ExtensionType>(ext.extension_type);
      if (type == ExtensionType::application_id || type == ExtensionType::ratchet_tree ||
          type == ExtensionType::external_pub) {
        return std::unexpected(invalid("The GroupContextExtensions proposal carries an extension that a group context can not hold."));
      }
    }
    // The proposal's list replaces the group context extensions as a whole.
    next.context.extensions = gce->extensions;
  }
  std::vector<std::uint32_t> changed;  // leaves the commit puts in, for the checks below
  // Each pass scans the whole list, so the application order is by proposal type, never by
  // position in the list.
  for (const auto& [proposal, sender] : list) {
    if (const auto* u = std::get_if<Update>(&proposal.content)) {
      // The Update's leaf goes in at its sender's index.
      next.tree.update_leaf(sender.index, u->leaf_node);
      changed.push_back(sender.index);
    }
  }
  for (const auto& [proposal, sender] : list) {
    if (const auto* r = std::get_if<Remove>(&proposal.content)) {
      if (r->removed == own_leaf) out.removes_own_leaf = true;
      next.tree.remove_leaf(r->removed);
    }
  }
  for (const auto& [proposal, sender] : list) {
    if (const auto* a = std::get_if<Add>(&proposal.content)) {
      // add_leaf returns the leaf index chosen for the new member; it is kept for the key checks
      // and the Welcome.
      const std::uint32_t leaf = next.tree.add_leaf(a->key_package.leaf_node);
      out.added.emplace_back(leaf, &a->key_package);
    }
  }

  // The tree after the commit: every leaf it puts in has keys of its own and fits the
  // group; with new group context extensions, every member must support them.
  for (auto l : changed) {
    if (auto ok = check_keys_unique(next.tree, l, "An Update proposal's leaf uses a signature key already in the group.",
                                    "An Update proposal's leaf uses an encryption key already in the group.");
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  for (const auto& [l, kp] : out.added) {
    if (auto ok = check_keys_unique(next.tree, l, "An added key package uses a signature key already in the group.",
                                    "An added key package uses an encryption key already in the group.");
        !ok) {
      return std::unexpected(ok.error());
    }
    // Added leaves join the changed list after their own key check, so validate_new_leaves covers
    // them as well.
    changed.push_back(l);
  }
  // With new group context extensions every occupied leaf is checked against the whole list; for
  // example, a member whose leaf does not support external_senders fails a commit that puts that
  // extension into the context.
  if (gce) {
    if (auto ok = validate_tree_capabilities(next.tree, next.context.extensions); !ok) {
      return std::unexpected(ok.error());
    }
    for (std::uint32_t l = 0; l < next.tree.n_leaves(); ++l) {
      const LeafNode* leaf = next.tree.leaf(l);
      if (!leaf) continue;
      for (const auto& ext : next.context.extensions) {
        if (!supports_extension(*leaf, ext.extension_type)) {
          return std::unexpected(invalid(
              "Unsupported extensions found in the GroupContext or KeyPackage of another member."));
        }
      }
    }
  } else if (!changed.empty()) {
    if (auto ok = validate_new_leaves(next.tree, changed, next.context.extensions); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return out;
}

}  // namespace

Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

Result<void> Group::check_usable() const {
  // active_ goes false when a merged commit removed this member; every public operation checks it
  // first.
  if (!active_) return std::unexpected(state_error("Tried to use a group after being evicted from it."));
  return {};
}

Result<Group> Group::create(Bytes group_id, LeafNode leaf, SigningIdentity signer,
                            Extensions group_extensions, GroupConfig config, Random& random) {
  auto enc = generate_hpke_key_pair(random);
  if (!enc) return std::unexpected(enc.error());
  // The caller's leaf has its encryption key, source, signature key and credential overwritten
  // before signing, so only its other fields come from the caller.
  leaf.encryption_key = enc->public_key;
  leaf.leaf_node_source = LeafNodeSource::key_package;
  leaf.signature_key = signer.signature_public_key;
  leaf.credential = signer.credential;
  // The group id is read here for the leaf's signature before it is moved into the context below;
  // swapping these steps would sign with an empty id.
  auto signature = sign_with_label(signer.signature_private_key.span(), "LeafNodeTBS",
                                   leaf_node_tbs(leaf, group_id, 0));
  if (!signature) return std::unexpected(signature.error());
  leaf.signature = std::move(*signature);

  Group g;
  g.config_ = config;
  g.signer_ = std::move(signer);
  g.epoch_ = std::make_unique<EpochState>();
  EpochState& e = *g.epoch_;
  e.tree.add_leaf(std::move(leaf));
  // The single leaf at index 0 owns the fresh encryption private key.
  e.private_keys = TreePrivateKeys(0, std::move(*enc));
  e.context.group_id = std::move(group_id);
  e.context.epoch = 0;
  e.context.tree_hash = e.tree.tree_hash();
  e.context.extensions = std::move(group_extensions);

  // Epoch 0: a random init secret and an empty commit secret.
  SecretBytes init_secret(kHashLength);
  if (auto r = random.fill(init_secret.span()); !r) return std::unexpected(r.error());
  auto ctx = encode(e.context);
  if (!ctx) return std::unexpected(ctx.error());
  // Epoch 0 takes a zero secret both as commit secret and as PSK secret.
  SecretBytes joiner = make_joiner_secret(init_secret.span(), zero_secret().span(), *ctx);
  SecretBytes epoch_secret = make_epoch_secret(joiner.span(), zero_secret().span(), *ctx);
  e.secrets = derive_epoch_secrets(epoch_secret.span());
  // The first secret tree covers one leaf, the creator's.
  e.secret_tree = SecretTree(e.secrets.encryption_secret.clone(), 1, config.ratchet);
  // The interim transcript hash starts from the initial confirmed transcript hash and a
  // confirmation tag computed over it with the epoch's confirmation key.
  e.interim_transcript_hash = make_interim_transcript_hash(
      e.context.confirmed_transcript_hash,
      make_confirmation_tag(e.secrets.confirmation_key.span(), e.context.confirmed_transcript_hash));
  return g;
}

Result<SecretBytes> Group::export_secret(std::string_view label, BytesView context,
                                         std::size_t length) const {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  return mls_exporter(epoch_->secrets.exporter_secret.span(), label, context, length);
}

WireFormat Group::handshake_wire_format() const {
  return config_.encrypt_handshake ? WireFormat::mls_private_message : WireFormat::mls_public_message;
}

// Content addressed from the member's own leaf in the current epoch; the caller sets the body.
FramedContent Group::new_content() const {
  FramedContent c;
  c.group_id = epoch_->context.group_id;
  c.epoch = epoch_->context.epoch;
  c.sender = Sender::member(own_leaf_);
  return c;
}

Result<AuthenticatedContent> Group::sign(WireFormat wire_format, FramedContent content) const {
  return sign_content(wire_format, std::move(content), epoch_->context,
                      signer_.signature_private_key.span());
}

Result<MLSMessage> Group::seal(const AuthenticatedContent& content, Random& random) {
  MLSMessage m;
  if (content.wire_format == WireFormat::mls_public_message) {
    // Public messages are authenticated with the epoch's membership key, not encrypted.
    m.body = protect_public(content, epoch_->context, epoch_->secrets.membership_key.span());
    return m;
  }
  // Sending keys come from next_key, so nothing is recorded in this slot; it exists because
  // DeferredKeys needs somewhere to write.
  std::optional<ReceivedKey> unused;
  DeferredKeys keys(epoch_->secret_tree, epoch_->tree, unused);
  auto sealed = protect_private(content, epoch_->secrets.sender_data_secret.span(), keys, random,
                                config_.padding);
  if (!sealed) return std::unexpected(sealed.error());
  m.body = std::move(*sealed);
  return m;
}

// The reference covers the encoded AuthenticatedContent, signature and wire format included, so it
// can only be computed after signing.
Result<Bytes> Group::proposal_ref(const AuthenticatedContent& content) const {
  auto bytes = encode(content);
  if (!bytes) return std::unexpected(bytes.error());
  return make_proposal_ref(*bytes);
}

Result<MLSMessage> Group::propose(Proposal proposal, Random& random) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  if (pending_) return std::unexpected(state_error("Can't execute operation because a pending commit exists."));
  std::optional<HpkeKeyPair> update_key;
  // An Update gets a fresh encryption key pair and a leaf re-signed for this member's leaf index;
  // the private half is kept until the proposal is committed.
  if (auto* u = std::get_if<Update>(&proposal.content)) {
    auto pair = generate_hpke_key_pair(random);
    if (!pair) return std::unexpected(pair.error());
    u->leaf_node.encryption_key = pair->public_key;
    u->leaf_node.leaf_node_source = LeafNodeSource::update;
    auto sig = sign_with_label(signer_.signature_private_key.span(), "LeafNodeTBS",
                               leaf_node_tbs(u->leaf_node, group_id(), own_leaf_));
    if (!sig) return std::unexpected(sig.error());
    u->leaf_node.signature = std::move(*sig);
    update_key = std::move(*pair);
  }
  FramedContent c = new_content();
  c.content = proposal;
  auto content = sign(handshake_wire_format(), std::move(c));
  if (!content) return std::unexpected(content.error());
  auto ref = proposal_ref(*content);
  if (!ref) return std::unexpected(ref.error());
  // The proposal is cached only after sealing succeeds, so a failed seal leaves no trace of it.
  auto message = seal(*content, random);
  if (!message) return std::unexpected(message.error());
  // Own proposals are cached like received ones so that a later commit can include them by
  // reference.
  proposals_.insert_or_assign(*ref, CachedProposal{std::move(proposal), Sender::member(own_leaf_)});
  proposal_order_.push_back(*ref);
  // Stored under the reference so that stage_received_commit can install the key when another
  // member commits this Update.
  if (update_key) own_update_keys_.insert_or_assign(*ref, std::move(*update_key));
  return message;
}

Result<MLSMessage> Group::protect_application(BytesView data, Random& random) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  if (pending_) return std::unexpected(state_error("Can't execute operation because a pending commit exists."));
  FramedContent c = new_content();
  // Application data is always sent as a private message, whatever the handshake policy.
  c.content = Bytes(data.begin(), data.end());
  auto content = sign(WireFormat::mls_private_message, std::move(c));
  if (!content) return std::unexpected(content.error());
  return seal(*content, random);
}

Result<CommitOutput> Group::add_members(const std::vector<KeyPackage>& key_packages,
                                        Random& random, std::uint64_t now) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  if (pending_) return std::unexpected(state_error("Can't execute operation because a pending commit exists."));
  if (key_packages.empty()) return std::unexpected(invalid("An empty list of KeyPackages was provided."));
  // The key packages are validated with the rest of the proposal list.
  std::vector<Proposal> proposals;
  for (const auto& kp : key_packages) proposals.push_back(Proposal{Add{kp}});
  return commit(std::move(proposals), random, now);
}

Result<CommitOutput> Group::remove_members(const std::vector<std::uint32_t>& leaves, Random& random,
                                           std::uint64_t now) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  if (pending_) return std::unexpected(state_error("Can't execute operation because a pending commit exists."));
  if (leaves.empty()) {
    return std::unexpected(invalid("An empty list of KeyPackage references was provided."));
  }
  std::vector<Proposal> proposals;
  for (auto l : leaves) proposals.push_back(Proposal{Remove{l}});
  return commit(std::move(proposals), random, now);
}

Result<CommitOutput> Group::commit(std::vector<Proposal> by_value, Random& random,
                                   std::uint64_t now) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  if (pending_) return std::unexpected(state_error("Can't execute operation because a pending commit exists."));

  Commit commit;
  std::vector<std::pair<Proposal, Sender>> list;
  // Received proposals that would clash are left out rather than failing the commit: a
  // leaf that is removed takes no Update, a member's latest Update replaces its earlier
  // ones, and a leaf is removed once.
  std::set<std::uint32_t> removed;
  // removed collects the leaves that by-value and cached Removes name; a cached Remove of the
  // member's own leaf is not counted.
  for (const auto& p : by_value) {
    if (const auto* r = std::get_if<Remove>(&p.content)) removed.insert(r->removed);
  }
  for (const auto& ref : proposal_order_) {
    if (const auto* r = std::get_if<Remove>(&proposals_.at(ref).proposal.content)) {
      if (r->removed != own_leaf_) removed.insert(r->removed);
    }
  }
  // A later reference in proposal_order_ overwrites an earlier one, so each sender's last Update
  // wins; the pointer identifies which entry it was. Example: leaf 3 proposes Updates A then B, so
  // A is skipped and B is kept unless leaf 3 is being removed.
  std::map<std::uint32_t, const Bytes*> latest_update;
  for (const auto& ref : proposal_order_) {
    const auto& cached = proposals_.at(ref);
    if (cached.proposal.proposal_type() == ProposalType::update) {
      latest_update[cached.sender.index] = &ref;
    }
  }
  // Seeded with the by-value Removes, so a cached Remove of the same leaf is dropped and two
  // cached Removes of one leaf collapse into one.
  std::set<std::uint32_t> removal_listed;
  for (const auto& p : by_value) {
    if (const auto* r = std::get_if<Remove>(&p.content)) removal_listed.insert(r->removed);
  }
  for (const auto& ref : proposal_order_) {
    const auto& cached = proposals_.at(ref);
    if (cached.proposal.proposal_type() == ProposalType::update) {
      // Our own Updates cannot be committed by ourselves; they lapse with the epoch.
      if (cached.sender == Sender::member(own_leaf_) || removed.contains(cached.sender.index) ||
          latest_update.at(cached.sender.index) != &ref) {
        continue;
      }
    }
    if (const auto* r = std::get_if<Remove>(&cached.proposal.content)) {
      // A cached Remove of this member's own leaf is dropped, since a committer can not remove
      // itself.
      if (r->removed == own_leaf_ || !removal_listed.insert(r->removed).second) continue;
    }
    list.emplace_back(cached.proposal, cached.sender);
    // Cached proposals are committed by reference, ahead of the by-value proposals.
    commit.proposals.push_back(ProposalOrRef{ref});
  }
  for (auto& p : by_value) {
    list.emplace_back(p, Sender::member(own_leaf_));
    commit.proposals.push_back(ProposalOrRef{std::move(p)});
  }

  auto next = std::make_unique<EpochState>(copy_public_part(*epoch_));
  // The member is both committer and own leaf here, so self-removal and own-Update checks apply to
  // the local member.
  auto applied = apply_proposals(*next, list, own_leaf_, own_leaf_, now);
  if (!applied) return std::unexpected(applied.error());

  // A path only where the proposals require one: an add-only commit then costs no
  // encryption to the copath, whose resolutions can be large in a sparse tree.
  std::optional<PreparedPath> prepared;
  if (applied->path_required) {
    // The current leaf is copied as the basis of the new leaf the path carries.
    LeafNode leaf = *next->tree.leaf(own_leaf_);
    auto made = prepare_update_path(next->tree, own_leaf_, std::move(leaf),
                                    signer_.signature_private_key.span(), group_id(), random);
    if (!made) return std::unexpected(made.error());
    prepared = std::move(*made);
  }
  // Epoch and tree hash are updated before the provisional context is encoded; the confirmed
  // transcript hash in it is still the old one, matching what the receiver encrypts against.
  next->context.epoch += 1;
  next->context.tree_hash = next->tree.tree_hash();
  if (prepared) {
    auto provisional = encode(next->context);
    if (!provisional) return std::unexpected(provisional.error());
    std::vector<std::uint32_t> new_leaves;
    for (const auto& [l, kp] : applied->added) new_leaves.push_back(l);
    if (auto ok = encrypt_update_path(next->tree, *prepared, *provisional, new_leaves, random,
                                      config_.worker_threads);
        !ok) {
      return std::unexpected(ok.error());
    }
    // The path goes into the commit before signing, so the signature covers it.
    commit.path = prepared->path;
  }

  FramedContent c = new_content();
  c.content = std::move(commit);
  auto content = sign(handshake_wire_format(), std::move(c));
  if (!content) return std::unexpected(content.error());
  // The confirmed transcript hash is computed over the signed content before its confirmation tag
  // is set, and the tag depends on keys derived from this hash.
  auto confirmed = make_confirmed_transcript_hash(epoch_->interim_transcript_hash, *content);
  if (!confirmed) return std::unexpected(confirmed.error());
  next->context.confirmed_transcript_hash = std::move(*confirmed);
  // Without a path the commit secret is the zero secret.
  const SecretBytes commit_secret = prepared ? prepared->commit_secret.clone() : zero_secret();
  auto schedule = run_key_schedule(*next, *epoch_, commit_secret.span(), applied->psks,
                                   psk_resolver(), config_.ratchet);
  if (!schedule) return std::unexpected(schedule.error());
  const Bytes tag = make_confirmation_tag(next->secrets.confirmation_key.span(),
                                          next->context.confirmed_transcript_hash);
  content->auth.confirmation_tag = tag;
  next->interim_transcript_hash =
      make_interim_transcript_hash(next->context.confirmed_transcript_hash, tag);
  // Only a path brings new private keys; otherwise the copied ones stay.
  if (prepared) next->private_keys = std::move(prepared->private_keys);

  CommitOutput out;
  // The commit is sealed with the current epoch's keys, since epoch_ is not advanced until
  // merge_pending_commit.
  auto message = seal(*content, random);
  if (!message) return std::unexpected(message.error());
  out.commit = std::move(*message);

  // A Welcome is built only when the commit adds members.
  if (!applied->added.empty()) {
    GroupInfo info;
    info.group_context = next->context;
    if (config_.ratchet_tree_extension) {
      auto tree_bytes = next->tree.encode_nodes();
      if (!tree_bytes) return std::unexpected(tree_bytes.error());
      info.extensions.push_back(
          Extension{static_cast<std::uint16_t>(ExtensionType::ratchet_tree), std::move(*tree_bytes)});
    }
    info.confirmation_tag = tag;
    info.signer = own_leaf_;
    // The encoded GroupInfo is its signed part followed by the signature: the tree is
    // encoded once.
    const Bytes tbs = group_info_tbs(info);
    // group_info_tbs signals an encoding failure by empty bytes.
    if (tbs.empty()) return fail(ErrorKind::Encoding, "The message (or one of its parts) is too large to be encoded.");
    auto sig = sign_with_label(signer_.signature_private_key.span(), "GroupInfoTBS", tbs);
    if (!sig) return std::unexpected(sig.error());
    Writer info_writer(tbs.size() + 80);
    // The encoded GroupInfo is laid out as its signed part followed by the opaque signature; join
    // relies on this layout to find the signed bytes.
    info_writer.raw(tbs);
    info_writer.opaque(*sig);
    auto info_bytes = info_writer.finish();
    if (!info_bytes) return std::unexpected(info_bytes.error());

    // The welcome key comes from the joiner and PSK secrets of this commit's key schedule, which
    // every new member can recompute from its GroupSecrets.
    SecretBytes welcome_secret =
        make_welcome_secret(schedule->joiner_secret.span(), schedule->psk_secret.span());
    WelcomeKey key = make_welcome_key(welcome_secret.span());
    Welcome welcome;
    auto sealed_info = aead_seal(key.key.span(), key.nonce.span(), {}, *info_bytes);
    if (!sealed_info) return std::unexpected(sealed_info.error());
    welcome.encrypted_group_info = std::move(*sealed_info);

    for (const auto& [leaf_index, kp] : applied->added) {
      GroupSecrets secrets;
      secrets.joiner_secret.assign(schedule->joiner_secret.span().begin(), schedule->joiner_secret.span().end());
      secrets.psks = applied->psks;
      const std::uint32_t node = tm::leaf_to_node(leaf_index);
      // The new member gets the path secret of the first filtered-path node whose subtree holds
      // its leaf; it derives the secrets above that node itself.
      for (std::size_t i = 0; prepared && i < prepared->filtered_path.size(); ++i) {
        if (tm::in_subtree(node, prepared->filtered_path[i])) {
          const auto s = prepared->path_secrets[i].span();
          secrets.path_secret = PathSecret{Bytes(s.begin(), s.end())};
          break;
        }
      }
      WipedBytes plain;
      auto gs = encode(secrets);
      // The copied secrets are wiped right after encoding, whether or not encoding succeeded.
      OPENSSL_cleanse(secrets.joiner_secret.data(), secrets.joiner_secret.size());
      if (secrets.path_secret) {
        OPENSSL_cleanse(secrets.path_secret->path_secret.data(), secrets.path_secret->path_secret.size());
      }
      if (!gs) return std::unexpected(gs.error());
      plain.bytes = std::move(*gs);
      auto kp_bytes = encode(*kp);
      if (!kp_bytes) return std::unexpected(kp_bytes.error());
      // The encrypted GroupInfo serves as the HPKE context, binding each member's GroupSecrets to
      // this Welcome.
      auto ct = encrypt_with_label(kp->init_key, "Welcome", welcome.encrypted_group_info,
                                   plain.bytes, random);
      if (!ct) return std::unexpected(ct.error());
      // The key package reference tells each new member which entry is its own.
      welcome.secrets.push_back(EncryptedGroupSecrets{
          make_key_package_ref(*kp_bytes), HPKECiphertext{std::move(ct->kem_output), std::move(ct->ciphertext)}});
    }
    MLSMessage wm;
    wm.body = std::move(welcome);
    out.welcome = std::move(wm);
  }

  // The proposals are moved out of list only now, after the Welcome loop, because applied->added
  // points into them.
  pending_ = std::make_unique<StagedCommit>();
  pending_->next_ = std::move(next);
  for (auto& [p, s] : list) pending_->proposals_.push_back(std::move(p));
  return out;
}

void Group::advance(std::unique_ptr<EpochState> next) {
  if (config_.resumption_psks_kept > 0) {
    // The resumption PSK of the epoch being left is kept under its epoch number; entries are
    // erased from the front until at most resumption_psks_kept remain.
    resumption_psks_.insert_or_assign(epoch(), epoch_->secrets.resumption_psk.clone());
    while (resumption_psks_.size() > config_.resumption_psks_kept) {
      resumption_psks_.erase(resumption_psks_.begin());
    }
  }
  epoch_ = std::move(next);
}

std::function<std::optional<Bytes>(const PreSharedKeyID&)> Group::psk_resolver() const {
  // Captures this, so the resolver must not outlive the group; it reads epoch_ at the time it is
  // called.
  return [this](const PreSharedKeyID& id) -> std::optional<Bytes> {
    if (id.psktype == PSKType::external) {
      // External PSKs come from the caller's callback; without one every external PSK is
      // unavailable.
      if (!psks_) return std::nullopt;
      return psks_(id.psk_id);
    }
    // Only application-usage resumption PSKs of this same group can be resolved.
    if (id.usage != ResumptionPSKUsage::application || id.psk_group_id != group_id()) {
      return std::nullopt;
    }
    const SecretBytes* psk = nullptr;
    // The current epoch's PSK is read from epoch_, older ones from the kept map.
    if (id.psk_epoch == epoch()) {
      psk = &epoch_->secrets.resumption_psk;
    } else if (auto it = resumption_psks_.find(id.psk_epoch); it != resumption_psks_.end()) {
      psk = &it->second;
    }
    if (!psk) return std::nullopt;
    // A plain copy, which psk_secret_of wipes after use.
    return Bytes(psk->span().begin(), psk->span().end());
  };
}

Result<void> Group::merge_pending_commit() {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  if (!pending_) return std::unexpected(state_error("There is no pending commit to merge."));
  advance(std::move(pending_->next_));
  pending_.reset();
  // Cached proposals and own Update keys belong to the epoch just left and would not resolve in
  // the new one.
  proposals_.clear();
  proposal_order_.clear();
  own_update_keys_.clear();
  return {};
}

Result<AuthenticatedContent> Group::open(const MLSMessage& message,
                                         std::optional<ReceivedKey>& used_key) {
  const EpochState& e = *epoch_;
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& c = pub->content;
    // Application data must never arrive in a public message, and with encrypted handshakes a
    // member's public message is refused too.
    if (c.content_type() == ContentType::application ||
        (config_.encrypt_handshake && c.sender.sender_type == SenderType::member)) {
      return std::unexpected(invalid(
          "The message's wire format is incompatible with the group's wire format policy."));
    }
    if (c.group_id != e.context.group_id) {
      return std::unexpected(invalid("Message group ID differs from the group's group ID."));
    }
    if (c.epoch != e.context.epoch) {
      return std::unexpected(invalid("Message epoch differs from the group's epoch."));
    }
    if (c.sender.sender_type != SenderType::member) {
      return std::unexpected(invalid("Only members may send messages to this group."));
    }
    return unprotect_public(*pub, e.context, e.secrets.membership_key.span());
  }
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  if (!priv) return std::unexpected(invalid("Wrong wire format"));
  // Group id and epoch of a private message are checked against its outer fields before anything
  // is decrypted.
  if (priv->group_id != e.context.group_id) {
    return std::unexpected(invalid("Message group ID differs from the group's group ID."));
  }
  if (priv->epoch != e.context.epoch) {
    return std::unexpected(invalid("Message epoch differs from the group's epoch."));
  }
  // DeferredKeys writes the key it used into used_key, which process commits only once the message
  // is accepted.
  DeferredKeys keys(epoch_->secret_tree, e.tree, used_key);
  return unprotect_private(*priv, e.secrets.sender_data_secret.span(), keys);
}

Result<ProcessedMessage> Group::process(const MLSMessage& message, std::uint64_t now) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  std::optional<ReceivedKey> used_key;
  auto content = open(message, used_key);
  if (!content) return std::unexpected(content.error());

  const FramedContent& c = content->content;
  const LeafNode* sender_leaf = epoch_->tree.leaf(c.sender.index);
  if (!sender_leaf) return std::unexpected(invalid("The sender is not a member of the group."));
  // A member never processes its own messages; it merges its own commits through
  // merge_pending_commit instead.
  if (c.sender.index == own_leaf_) {
    return std::unexpected(invalid("The message was sent by this member."));
  }
  // The signature is checked against the sender leaf's key in the current epoch's context.
  if (!verify_content(*content, epoch_->context, sender_leaf->signature_key)) {
    return std::unexpected(Error(ErrorKind::Crypto, "The message signature is not valid."));
  }

  ProcessedMessage out;
  out.sender = c.sender;
  switch (c.content_type()) {
    case ContentType::application:
      out.content = std::get<Bytes>(c.content);
      break;
    case ContentType::proposal: {
      const Proposal& proposal = std::get<Proposal>(c.content);
      if (const auto* u = std::get_if<Update>(&proposal.content)) {
        const LeafNode& leaf = u->leaf_node;
        // An Update's leaf must have the update source and a valid signature made for the sender's
        // leaf index in this group.
        if (leaf.leaf_node_source != LeafNodeSource::update ||
            !verify_with_label(leaf.signature_key, "LeafNodeTBS",
                               leaf_node_tbs(leaf, group_id(), c.sender.index), leaf.signature)) {
          return std::unexpected(invalid("The leaf node of an Update proposal is not valid."));
        }
        if (auto ok = validate_leaf_capabilities(leaf, context().extensions); !ok) {
          return std::unexpected(ok.error());
        }
      }
      auto ref = proposal_ref(*content);
      if (!ref) return std::unexpected(ref.error());
      // The proposal is only returned; the caller passes it to store_pending_proposal to cache it.
      QueuedProposal queued;
      queued.proposal_ = proposal;
      queued.sender_ = c.sender;
      queued.ref_ = std::move(*ref);
      queued.epoch_ = epoch();
      out.content = std::move(queued);
      break;
    }
    case ContentType::commit: {
      // Staging works on a copy of the epoch, so a failed or unmerged commit leaves the group as
      // it was.
      auto staged = stage_received_commit(*content, now);
      if (!staged) return std::unexpected(staged.error());
      out.content = std::move(*staged);
      // Staging changes nothing: the epoch's ratchets go away when the commit is merged.
      return out;
    }
  }
  // The ratchet advances only for an accepted message, so a message rejected by any check above
  // does not consume its generation.
  if (used_key) epoch_->secret_tree.commit(std::move(*used_key));
  return out;
}

Result<void> Group::store_pending_proposal(QueuedProposal proposal) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  if (proposal.epoch_ != epoch()) {
    return std::unexpected(state_error("The proposal belongs to another epoch."));
  }
  // A reference seen before keeps its place in the order while its cached content is replaced.
  if (!proposals_.contains(proposal.ref_)) proposal_order_.push_back(proposal.ref_);
  proposals_.insert_or_assign(std::move(proposal.ref_),
                              CachedProposal{std::move(proposal.proposal_), proposal.sender_});
  return {};
}

Result<std::vector<Group::ResolvedProposal>> Group::resolve(const Commit& commit,
                                                            const Sender& committer) const {
  std::vector<ResolvedProposal> out;
  for (const auto& p : commit.proposals) {
    // Each reference must name a cached proposal; proposals given by value take the committer as
    // their sender.
    if (const auto* ref = p.reference()) {
      auto it = proposals_.find(*ref);
      if (it == proposals_.end()) {
        return std::unexpected(invalid("A proposal the commit refers to is unknown."));
      }
      out.push_back({it->second.proposal, it->second.sender});
    } else if (const auto* proposal = p.proposal()) {
      out.push_back({*proposal, committer});
    }
  }
  return out;
}

Result<StagedCommit> Group::stage_received_commit(const AuthenticatedContent& content,
                                                  std::uint64_t now) {
  const Commit& commit = std::get<Commit>(content.content.content);
  const std::uint32_t committer = content.content.sender.index;
  // A received commit without a confirmation tag is refused before any work is done.
  if (content.auth.confirmation_tag.empty()) {
    return std::unexpected(invalid("The commit carries no confirmation tag."));
  }
  auto resolved = resolve(commit, content.content.sender);
  if (!resolved) return std::unexpected(resolved.error());
  std::vector<std::pair<Proposal, Sender>> list;
  for (auto& r : *resolved) list.emplace_back(std::move(r.proposal), r.sender);

  auto next = std::make_unique<EpochState>(copy_public_part(*epoch_));
  auto applied = apply_proposals(*next, list, committer, own_leaf_, now);
  if (!applied) return std::unexpected(applied.error());
  // Required path is judged on the applied proposals, the same rule the committer used.
  if (applied->path_required && !commit.path) {
    return std::unexpected(invalid("The commit lacks the UpdatePath its proposals require."));
  }

  StagedCommit staged;
  for (auto& [p, s] : list) staged.proposals_.push_back(std::move(p));
  if (applied->removes_own_leaf) {
    // We cannot follow the group past our own removal.
    next->context.epoch += 1;
    staged.removes_self_ = true;
    staged.next_ = std::move(next);
    return staged;
  }

  // Our own committed Update: its new leaf key becomes ours.
  for (const auto& p : commit.proposals) {
    if (const auto* ref = p.reference()) {
      // When the commit references this member's own Update, the private key kept by propose
      // becomes the key of its leaf node.
      if (auto it = own_update_keys_.find(*ref); it != own_update_keys_.end()) {
        next->private_keys.set_key(tm::leaf_to_node(own_leaf_),
                                   HpkeKeyPair{it->second.private_key.clone(), it->second.public_key});
      }
    }
  }

  SecretBytes commit_secret = zero_secret();
  std::vector<std::uint32_t> new_leaves;
  for (const auto& [l, kp] : applied->added) new_leaves.push_back(l);
  if (commit.path) {
    const LeafNode* old_leaf = next->tree.leaf(committer);
    // The committer's new leaf must bring a new encryption key, as an Update must.
    if (old_leaf && old_leaf->encryption_key == commit.path->leaf_node.encryption_key) {
      return std::unexpected(invalid("The UpdatePath's leaf node keeps the committer's encryption key."));
    }
    if (auto ok = merge_update_path(next->tree, committer, *commit.path, group_id()); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = check_keys_unique(next->tree, committer,
                                    "The UpdatePath's leaf node uses a signature key already in the group.",
                                    "The UpdatePath's leaf node uses an encryption key already in the group.");
        !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = validate_new_leaves(next->tree, {committer}, next->context.extensions); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Epoch and tree hash are set before stale keys are dropped and the provisional context is
  // encoded, matching the order the committer used.
  next->context.epoch += 1;
  next->context.tree_hash = next->tree.tree_hash();
  // Keys on nodes the merged path has replaced are dropped before decryption, which installs the
  // new ones.
  forget_stale_keys(*next, own_leaf_);
  if (commit.path) {
    auto provisional = encode(next->context);
    if (!provisional) return std::unexpected(provisional.error());
    auto secret = decrypt_update_path(next->tree, committer, *commit.path, next->private_keys,
                                      *provisional, new_leaves);
    if (!secret) return std::unexpected(secret.error());
    commit_secret = std::move(*secret);
  }

  auto confirmed = make_confirmed_transcript_hash(epoch_->interim_transcript_hash, content);
  if (!confirmed) return std::unexpected(confirmed.error());
  next->context.confirmed_transcript_hash = std::move(*confirmed);
  auto schedule = run_key_schedule(*next, *epoch_, commit_secret.span(), applied->psks,
                                   psk_resolver(), config_.ratchet);
  if (!schedule) return std::unexpected(schedule.error());
  // A mismatched tag means the derived key schedule differs from the committer's, so the commit is
  // refused with nothing changed.
  if (!verify_confirmation_tag(next->secrets.confirmation_key.span(),
                               next->context.confirmed_transcript_hash,
                               content.auth.confirmation_tag)) {
    return std::unexpected(Error(ErrorKind::Crypto,
                                 "The computed confirmation tag does not match the expected one."));
  }
  next->interim_transcript_hash = make_interim_transcript_hash(
      next->context.confirmed_transcript_hash, content.auth.confirmation_tag);
  staged.next_ = std::move(next);
  return staged;
}

Result<void> Group::merge_staged_commit(StagedCommit staged) {
  if (auto ok = check_usable(); !ok) return std::unexpected(ok.error());
  // The staged commit has to lead exactly one epoch past the current one, so a commit staged in an
  // earlier epoch is refused.
  if (!staged.next_ || staged.next_->context.epoch != epoch() + 1) {
    return std::unexpected(state_error("The staged commit does not follow the group's epoch."));
  }
  if (staged.removes_self_) {
    // After self-removal the group stays inactive, so every later call fails in check_usable.
    active_ = false;
    // Nothing of the old epoch stays usable.
    epoch_->secret_tree = SecretTree();
  } else {
    advance(std::move(staged.next_));
  }
  // Merging a received commit also discards any pending commit of this member, which can no longer
  // be merged.
  pending_.reset();
  proposals_.clear();
  proposal_order_.clear();
  own_update_keys_.clear();
  return {};
}

Result<Group> Group::join(const Welcome& welcome, const KeyPackageLookup& key_packages,
                          SigningIdentity signer, GroupConfig config,
                          std::optional<RatchetTreeNodes> external_tree, const PskLookup& psks) {
  std::optional<KeyPackageSecrets> found;
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets) {
    // The first entry whose reference matches a stored key package is used; mine is set in the
    // same step.
    if (found = key_packages(s.new_member); found) {
      mine = &s;
      break;
    }
  }
  if (!found || !found->key_package) {
    return std::unexpected(Error(ErrorKind::Storage, "No matching key package was found in the key store."));
  }
  const KeyPackage& kp = *found->key_package;
  if (welcome.cipher_suite != kp.cipher_suite) {
    return std::unexpected(invalid("Ciphersuites in Welcome and key package bundle don't match."));
  }
  // The encrypted GroupInfo is the HPKE context, as on the sending side; any decryption failure is
  // reported with one Crypto message.
  auto gs_plain = decrypt_with_label(found->init_private_key, "Welcome", welcome.encrypted_group_info,
                                     mine->encrypted_group_secrets.kem_output,
                                     mine->encrypted_group_secrets.ciphertext);
  if (!gs_plain) return std::unexpected(Error(ErrorKind::Crypto, "Could not decrypt the Welcome message."));
  auto secrets = decode<GroupSecrets>(gs_plain->span());
  if (!secrets) return std::unexpected(secrets.error());
  // Wipes the joiner and path secret on every exit from join, success or failure.
  struct Wipe {
    GroupSecrets& s;
    ~Wipe() {
      OPENSSL_cleanse(s.joiner_secret.data(), s.joiner_secret.size());
      if (s.path_secret) OPENSSL_cleanse(s.path_secret->path_secret.data(), s.path_secret->path_secret.size());
    }
  } wipe{*secrets};

  auto psk_secret = psk_secret_of(secrets->psks, [&](const PreSharedKeyID& id) -> std::optional<Bytes> {
    // A joiner can resolve only external PSKs; a resumption PSK makes psk_secret_of fail with
    // Storage.
    if (id.psktype != PSKType::external || !psks) return std::nullopt;
    return psks(id.psk_id);
  });
  if (!psk_secret) return std::unexpected(psk_secret.error());
  SecretBytes welcome_secret = make_welcome_secret(secrets->joiner_secret, psk_secret->span());
  WelcomeKey key = make_welcome_key(welcome_secret.span());
  auto info_plain = aead_open(key.key.span(), key.nonce.span(), {}, welcome.encrypted_group_info);
  if (!info_plain) return std::unexpected(Error(ErrorKind::Crypto, "Could not decrypt the Welcome message."));
  auto info = decode<GroupInfo>(info_plain->span());
  if (!info) return std::unexpected(info.error());
  const GroupContext& ctx = info->group_context;
  if (ctx.version != kProtocolVersionMls10) {
    return std::unexpected(invalid("We don't support the version of the group we are trying to join."));
  }
  if (ctx.cipher_suite != kCipherSuite) {
    return std::unexpected(invalid("Ciphersuite " + std::to_string(ctx.cipher_suite) +
                                   " of the group we are trying to join is not supported by the crypto provider."));
  }

  // A tree passed by the caller takes precedence over a ratchet_tree extension in the GroupInfo.
  if (!external_tree) {
    if (const auto* ext = find_extension(info->extensions, ExtensionType::ratchet_tree)) {
      auto nodes = decode<RatchetTreeNodes>(ext->extension_data);
      if (!nodes) return std::unexpected(nodes.error());
      external_tree = std::move(*nodes);
    }
  }
  if (!external_tree) {
    return std::unexpected(invalid(
        "No ratchet tree available to build initial tree after receiving a Welcome message."));
  }
  auto tree = RatchetTree::from_nodes(std::move(*external_tree));
  if (!tree) return std::unexpected(tree.error());
  // The tree must hash to the value in the GroupInfo's context before it is validated and trusted
  // for keys.
  if (tree->tree_hash() != ctx.tree_hash) {
    return std::unexpected(invalid("The computed tree hash does not match the one in the GroupInfo."));
  }
  if (auto ok = tree->validate(ctx.group_id, config.worker_threads); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_tree_capabilities(*tree, ctx.extensions); !ok) return std::unexpected(ok.error());
  const LeafNode* signer_leaf = tree->leaf(info->signer);
  if (!signer_leaf) return std::unexpected(invalid("Sender not found in tree."));
  // The signed part is what precedes the signature in the decrypted bytes (the decoder
  // accepts only the one encoding), so the GroupInfo is not encoded again.
  Writer signature_prefix;
  signature_prefix.varint(info->signature.size());
  const BytesView info_tbs = info_plain->span().first(
      info_plain->size() - signature_prefix.size() - info->signature.size());
  if (!verify_with_label(signer_leaf->signature_key, "GroupInfoTBS", info_tbs,
                         info->signature)) {
    return std::unexpected(Error(ErrorKind::Crypto, "The signature on the GroupInfo is not valid."));
  }

  std::optional<std::uint32_t> own;
  for (std::uint32_t l = 0; l < tree->n_leaves() && !own; ++l) {
    // The joiner's leaf is the one equal to its key package's leaf node in every field.
    if (const auto* leaf = tree->leaf(l); leaf && *leaf == kp.leaf_node) own = l;
  }
  if (!own) return std::unexpected(Error(ErrorKind::Storage, "No matching encryption key was found in the key store."));

  Group g;
  g.config_ = config;
  g.signer_ = std::move(signer);
  g.own_leaf_ = *own;
  g.psks_ = psks;
  g.epoch_ = std::make_unique<EpochState>();
  EpochState& e = *g.epoch_;
  // The joiner starts with only its leaf's encryption private key.
  e.private_keys = TreePrivateKeys(
      *own, HpkeKeyPair{SecretBytes(found->encryption_private_key), kp.leaf_node.encryption_key});
  if (secrets->path_secret) {
    const auto path = tree->filtered_direct_path(info->signer);
    const std::uint32_t own_node = tm::leaf_to_node(*own);
    SecretBytes secret(secrets->path_secret->path_secret);
    bool started = false;
    for (auto n : path) {
      // Nodes of the signer's filtered path below the first one covering the joiner's leaf are
      // skipped; that node takes the received secret and each higher node derives the next with
      // the label "path".
      if (!started && !tm::in_subtree(own_node, n)) continue;
      if (started) secret = derive_secret(secret.span(), "path");
      started = true;
      auto pair = node_key_pair(secret.span());
      if (!pair) return std::unexpected(pair.error());
      const auto* node = tree->parent_node(n);
      // Each derived public key must equal the tree's key at that node, so a wrong path secret is
      // caught before any key is stored.
      if (!node || node->encryption_key != pair->public_key) {
        return std::unexpected(invalid("The path secret in the Welcome does not match the tree."));
      }
      e.private_keys.set_key(n, std::move(*pair));
    }
  }
  e.context = ctx;
  e.tree = std::move(*tree);
  auto encoded_ctx = encode(ctx);
  if (!encoded_ctx) return std::unexpected(encoded_ctx.error());
  // The epoch secret is rebuilt from the joiner secret, the PSK secret and the GroupInfo's
  // context, so the confirmation tag check below proves both agree with the committer.
  SecretBytes epoch_secret = make_epoch_secret(secrets->joiner_secret, psk_secret->span(), *encoded_ctx);
  e.secrets = derive_epoch_secrets(epoch_secret.span());
  if (!verify_confirmation_tag(e.secrets.confirmation_key.span(), ctx.confirmed_transcript_hash,
                               info->confirmation_tag)) {
    return std::unexpected(Error(ErrorKind::Crypto,
                                 "The computed confirmation tag does not match the expected one."));
  }
  e.interim_transcript_hash =
      make_interim_transcript_hash(ctx.confirmed_transcript_hash, info->confirmation_tag);
  // The secret tree is sized to the joined tree's leaf count.
  e.secret_tree = SecretTree(e.secrets.encryption_secret.clone(), e.tree.n_leaves(), config.ratchet);
  return g;
}

}  // namespace mls
