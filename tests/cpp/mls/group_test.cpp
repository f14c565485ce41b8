/*
 * Runs whole groups of simulated members in one process and checks that they stay in step and that
 * bad input is refused without side effects. Member bundles a seeded random source, a signing key,
 * the private halves of each key package it published and, once founded or joined, its Group.
 * found, build_group, deliver and expect_agreement drive epochs: the committer merges its pending
 * commit, then every other active member processes and merges the same commit. The later tests
 * reframe real commits in the clear, re-signing altered content with the committer's keys so that
 * only commit processing can reject them.
 */
#include "mls/group.h"

#include <gtest/gtest.h>

#include <random>

#include "mls/crypto_labeled.h"
#include "mls/message_protection.h"

namespace mls {
namespace {

// A fixed clock, passed as the current time to every commit and process call, so leaf lifetimes
// are always judged against the same instant.
constexpr std::uint64_t kNow = 1'700'000'000;

// One participant: a signature key, its published key packages and, once in, its group.
struct Member {
  // The signature key pair comes from the seeded generator, so equal seeds give equal signing
  // keys.
  explicit Member(std::uint64_t seed, std::string member_name) : random(seed), name(std::move(member_name)) {
    auto pair = *generate_signature_key_pair(random);
    sig_priv = std::move(pair.private_key);
    sig_pub = pair.public_key;
  }

  // Returns the leaf fields without an encryption key or signature; callers fill those in. Its
  // lifetime runs from kNow - 3600 to kNow + 7'257'600, and KeyPackageChecks probes one second
  // past each end.
  LeafNode leaf_template() const {
    LeafNode leaf;
    leaf.credential = Credential::basic(Bytes(name.begin(), name.end()));
    leaf.signature_key = sig_pub;
    leaf.capabilities.versions = {1};
    leaf.capabilities.cipher_suites = {1, 2, 3};
    leaf.capabilities.credentials = {1};
    leaf.lifetime = {kNow - 3600, kNow + 7'257'600};
    return leaf;
  }
  SigningIdentity identity() const {
    // The private key is cloned, so the identity holds its own copy while the member keeps signing
    // key packages with sig_priv.
    return {Credential::basic(Bytes(name.begin(), name.end())), sig_pub, sig_priv.clone()};
  }

  // Each call makes fresh init and encryption key pairs but reuses the signing key, so two
  // packages from one member differ in keys yet share a signature key.
  KeyPackage key_package() {
    auto init = *generate_hpke_key_pair(random);
    auto enc = *generate_hpke_key_pair(random);
    KeyPackage kp;
    kp.init_key = init.public_key;
    kp.leaf_node = leaf_template();
    kp.leaf_node.encryption_key = enc.public_key;
    // The leaf is signed with an empty group id and leaf index 0, and the package signature is
    // made afterwards over the already signed leaf, so the two steps must stay in this order.
    kp.leaf_node.signature = *sign_with_label(sig_priv.span(), "LeafNodeTBS", leaf_node_tbs(kp.leaf_node, {}, 0));
    kp.signature = *sign_with_label(sig_priv.span(), "KeyPackageTBS", key_package_tbs(kp));
    // The private keys are filed under the reference of the encoded package, and that reference is
    // what join's lookup receives.
    auto ref = make_key_package_ref(*encode(kp));
    stored.emplace(ref, Stored{kp, std::move(init.private_key), std::move(enc.private_key)});
    return kp;
  }

  Result<void> join(const MLSMessage& welcome, GroupConfig config = {}) {
    // The returned secrets point into the stored map entry, so they are valid only while that
    // entry exists.
    KeyPackageLookup lookup = [this](BytesView ref) -> std::optional<KeyPackageSecrets> {
      auto it = stored.find(Bytes(ref.begin(), ref.end()));
      if (it == stored.end()) return std::nullopt;
      return KeyPackageSecrets{&it->second.kp, it->second.init.span(), it->second.enc.span()};
    };
    // welcome must carry a Welcome body, or std::get throws. The lookup captures this when join is
    // called, so a Member moved before joining still finds its own store.
    auto g = Group::join(std::get<Welcome>(welcome.body), lookup, identity(), config);
    if (!g) return std::unexpected(g.error());
    group.emplace(std::move(*g));
    return {};
  }

  // The private halves kept with the package they belong to, found by the package's reference.
  struct Stored {
    KeyPackage kp;
    SecretBytes init;
    SecretBytes enc;
  };
  DeterministicRandom random;
  std::string name;
  SecretBytes sig_priv;
  Bytes sig_pub;
  std::map<Bytes, Stored> stored;
  // Empty until the member founds or joins a group.
  std::optional<Group> group;
};

Group found(Member& m, GroupConfig config = {}) {
  // Every group in these tests has the id "g1"; the resumption pre-shared keys in
  // InvalidProposalListsAreRefused name the same id.
  return *Group::create(Bytes{'g', '1'}, m.leaf_template(), m.identity(), {}, config, m.random);
}

// Everyone in the group applies `commit` from `committer`; the committer merges its own.
void deliver(std::vector<std::unique_ptr<Member>>& members, Member& committer, const MLSMessage& commit) {
  // The committer merges first. A failing ASSERT returns only from deliver, which is why the later
  // tests wrap build_group in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(committer.group->merge_pending_commit().has_value());
  for (auto& m : members) {
    // Members without a group, or already removed, are skipped. A member removed by this very
    // commit is still active here, so it processes the commit and is out of the group after the
    // merge.
    if (m.get() == &committer || !m->group || !m->group->is_active()) continue;
    auto processed = m->group->process(commit, kNow);
    ASSERT_TRUE(processed.has_value()) << m->name << ": " << processed.error().display();
    // process only stages the commit; the member reaches the next epoch when the staged commit is
    // merged.
    auto merged = m->group->merge_staged_commit(std::get<StagedCommit>(std::move(processed->content)));
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
  }
}

// Founds a group of `count` members (seeds from `first_seed`); the founder adds the rest one by one.
void build_group(std::vector<std::unique_ptr<Member>>& members, int count, std::uint64_t first_seed,
                 GroupConfig config = {}) {
  for (int i = 0; i < count; ++i) {
    // Seeds run first_seed, first_seed + 1 and so on, and each name is the member's index.
    members.push_back(std::make_unique<Member>(first_seed + static_cast<std::uint64_t>(i), std::to_string(i)));
  }
  members[0]->group.emplace(found(*members[0], config));
  for (int i = 1; i < count; ++i) {
    // Each add is its own epoch: the founder commits, the current members merge, and then the
    // joiner enters from the Welcome with the same config as the rest.
    auto out = *members[0]->group->add_members({members[i]->key_package()}, members[0]->random, kNow);
    deliver(members, *members[0], out.commit);
    ASSERT_TRUE(members[i]->join(*out.welcome, config).has_value());
  }
}

void expect_agreement(const std::vector<std::unique_ptr<Member>>& members) {
  // The first active group is the reference. Removed members are skipped because they no longer
  // follow the group.
  const Group* first = nullptr;
  for (const auto& m : members) {
    if (!m->group || !m->group->is_active()) continue;
    const Group& g = *m->group;
    if (!first) {
      first = &g;
      continue;
    }
    ASSERT_EQ(g.epoch(), first->epoch()) << m->name;
    ASSERT_EQ(g.context(), first->context()) << m->name;
    ASSERT_TRUE(std::ranges::equal(g.epoch_authenticator(), first->epoch_authenticator())) << m->name;
    // Equal exported secrets for label "test", context {1} and length 16 show that the secret key
    // schedules match, not just the public state.
    ASSERT_EQ(*g.export_secret("test", Bytes{1}, 16), *first->export_secret("test", Bytes{1}, 16));
  }
}

TEST(Group, RandomAddsRemovesAndUpdatesKeepMembersInAgreement) {
  std::vector<std::unique_ptr<Member>> members;
  members.push_back(std::make_unique<Member>(1, "1"));
  members[0]->group.emplace(found(*members[0]));
  // The fixed seed makes the 40 steps of committers and actions repeat exactly.
  std::mt19937 rng(99);
  std::uint64_t next_seed = 2;

  for (int step = 0; step < 40; ++step) {
    std::vector<Member*> active;
    for (auto& m : members) {
      if (m->group && m->group->is_active()) active.push_back(m.get());
    }
    Member& committer = *active[rng() % active.size()];
    // With fewer than three active members only adds happen, so a removal always leaves at least
    // two members.
    const unsigned action = active.size() < 3 ? 0 : rng() % 3;
    // At 24 active members a roll of 0 falls through to the final branch and becomes an empty
    // commit.
    if (action == 0 && active.size() < 24) {
      auto joiner = std::make_unique<Member>(next_seed, std::to_string(next_seed));
      ++next_seed;
      auto out = committer.group->add_members({joiner->key_package()}, committer.random, kNow);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      ASSERT_TRUE(out->welcome.has_value());
      deliver(members, committer, out->commit);
      ASSERT_TRUE(joiner->join(*out->welcome).has_value());
      members.push_back(std::move(joiner));
    } else if (action == 1) {
      Member* victim = active[rng() % active.size()];
      // Here the victim is the committer itself; the step ends with no commit and no agreement
      // check, but it still counts toward the 40.
      if (victim == &committer) continue;
      // The leaf to remove is read from the victim's own state, which must name the same leaf in
      // the committer's tree.
      const std::uint32_t leaf = victim->group->own_leaf_index();
      auto out = committer.group->remove_members({leaf}, committer.random, kNow);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      EXPECT_FALSE(out->welcome.has_value());
      deliver(members, committer, out->commit);
      EXPECT_FALSE(victim->group->is_active());
      // A removed leaf becomes blank, so the committer's tree returns null for it.
      EXPECT_EQ(committer.group->tree().leaf(leaf), nullptr);
    } else {
      auto out = committer.group->commit({}, committer.random, kNow);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      deliver(members, committer, out->commit);
    }
    expect_agreement(members);
  }
}

// Three members from seeds 100 to 102. The tests below rely on a being at leaf 0, b at leaf 1 and
// c at leaf 2.
struct SmallGroup : ::testing::Test {
  std::vector<std::unique_ptr<Member>> members;
  SmallGroup() {
    build_group(members, 3, 100);
  }
  Member& a() { return *members[0]; }
  Member& b() { return *members[1]; }
  Member& c() { return *members[2]; }
};

TEST_F(SmallGroup, RefusedCommitsLeaveTheGroupUnchanged) {
  // a merges its own removal of c at once, so b is the member still in the old epoch that receives
  // the commit.
  auto out = *a().group->remove_members({2}, a().random, kNow);
  ASSERT_TRUE(a().group->merge_pending_commit().has_value());
  const GroupContext before = b().group->context();

  MLSMessage tampered = out.commit;
  // The default config encrypts handshakes, so the body is a PrivateMessage. Flipping one
  // ciphertext bit must fail decryption, and a longer group id must fail the group check.
  std::get<PrivateMessage>(tampered.body).ciphertext[10] ^= 1;
  MLSMessage other_group = out.commit;
  std::get<PrivateMessage>(other_group.body).group_id.push_back(0);
  const struct {
    const char* name;
    const MLSMessage* message;
    std::string error;
  } cases[] = {
      {"tampered", &tampered, "Could not decrypt the message."},
      {"other group", &other_group, "Message group ID differs from the group's group ID."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b().group->process(*c.message, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    // Each refusal must leave b's context exactly as it was.
    EXPECT_EQ(b().group->context(), before);
  }
  // The genuine commit still works after the refusals, and a second copy is stale.
  auto ok = b().group->process(out.commit, kNow);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  ASSERT_TRUE(b().group->merge_staged_commit(std::get<StagedCommit>(std::move(ok->content))).has_value());
  // After the merge b is in the next epoch, so the same commit now fails the epoch check.
  auto again = b().group->process(out.commit, kNow);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Message epoch differs from the group's epoch.");
}

TEST_F(SmallGroup, RemovedMemberBecomesInactive) {
  auto out = *a().group->remove_members({2}, a().random, kNow);
  deliver(members, a(), out.commit);
  EXPECT_FALSE(c().group->is_active());
  auto later = *a().group->commit({}, a().random, kNow);
  // c's group stays as it was after the removal, and any later message to it is refused with the
  // eviction error.
  auto r = c().group->process(later.commit, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Tried to use a group after being evicted from it.");
}

// A received proposal reaches a commit only once it is stored, and only in its own epoch.
TEST_F(SmallGroup, ReceivedProposalsAreCommittedOnlyWhenStored) {
  // b proposes removing c. c processes and stores the proposal, while a gets it back unstored and
  // the caller decides what to do with it.
  auto remove_c = [&] {
    auto message = b().group->propose(Proposal{Remove{2}}, b().random);
    EXPECT_TRUE(message.has_value());
    // c keeps it so that c can read a commit that refers to it; a is the member under test.
    auto at_c = c().group->process(*message, kNow);
    EXPECT_TRUE(at_c.has_value()) << at_c.error().display();
    EXPECT_TRUE(c().group->store_pending_proposal(std::get<QueuedProposal>(std::move(at_c->content))));
    auto r = a().group->process(*message, kNow);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::get<QueuedProposal>(std::move(r->content));
  };
  QueuedProposal unstored = remove_c();
  // The proposal is attributed to b's leaf, index 1.
  EXPECT_EQ(unstored.sender(), Sender::member(1));
  // Nothing is stored at a, so its commit carries no proposals and c stays in the group.
  auto out = *a().group->commit({}, a().random, kNow);
  deliver(members, a(), out.commit);
  EXPECT_TRUE(c().group->is_active());
  ASSERT_NE(a().group->tree().leaf(2), nullptr);

  // That proposal now belongs to the previous epoch and can not be stored.
  auto stale = a().group->store_pending_proposal(std::move(unstored));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().display(), "The proposal belongs to another epoch.");

  // A fresh proposal, stored in the current epoch, is picked up by an empty-list commit and
  // removes c.
  ASSERT_TRUE(a().group->store_pending_proposal(remove_c()).has_value());
  out = *a().group->commit({}, a().random, kNow);
  deliver(members, a(), out.commit);
  EXPECT_FALSE(c().group->is_active());
  EXPECT_EQ(a().group->tree().leaf(2), nullptr);
  expect_agreement(members);
}

TEST_F(SmallGroup, StateAndArgumentErrors) {
  // An empty removal list is refused before anything is staged.
  auto empty = a().group->remove_members({}, a().random, kNow);
  EXPECT_EQ(empty.error().display(), "An empty list of KeyPackage references was provided.");
  // This commit stays pending, and until it is cleared further operations are refused with the
  // pending-commit error.
  ASSERT_TRUE(a().group->commit({}, a().random, kNow).has_value());
  auto pending = a().group->remove_members({1}, a().random, kNow);
  EXPECT_EQ(pending.error().display(), "Can't execute operation because a pending commit exists.");
  a().group->clear_pending_commit();
  // Removing leaf 0, a's own leaf, is refused.
  EXPECT_FALSE(a().group->remove_members({0}, a().random, kNow).has_value());  // itself
  a().group->clear_pending_commit();
}

// Proposal lists that a commit must not carry are refused when the commit is made, with
// nothing staged.
TEST_F(SmallGroup, InvalidProposalListsAreRefused) {
  // An outsider whose packages carry valid signatures, so only the checks on the proposal list can
  // reject them.
  Member newcomer(150, "150");
  const KeyPackage fresh = newcomer.key_package();
  // The leaf and then the package are re-signed with newcomer's key, so both signatures stay valid
  // and the duplicate encryption key is the only thing wrong with it.
  KeyPackage stolen_key = newcomer.key_package();  // b's encryption key, validly signed
  stolen_key.leaf_node.encryption_key = b().group->tree().leaf(1)->encryption_key;
  stolen_key.leaf_node.signature = *sign_with_label(newcomer.sig_priv.span(), "LeafNodeTBS",
                                                    leaf_node_tbs(stolen_key.leaf_node, {}, 0));
  stolen_key.signature = *sign_with_label(newcomer.sig_priv.span(), "KeyPackageTBS", key_package_tbs(stolen_key));
  // Builds a resumption pre-shared key for group "g1", epoch 1, whose nonce is `nonce` bytes of 7.
  // A length of 16 is refused, while 32 passes the length check in the later cases.
  auto psk = [](std::size_t nonce, ResumptionPSKUsage usage) {
    PreSharedKeyID id;
    id.psktype = PSKType::resumption;
    id.usage = usage;
    id.psk_group_id = Bytes{'g', '1'};
    id.psk_epoch = 1;
    id.psk_nonce = Bytes(nonce, 7);
    return Proposal{PreSharedKey{id}};
  };
  // Wraps one extension of the given type and data in a GroupContextExtensions proposal.
  auto extensions = [](std::uint16_t type, Bytes data) {
    return Proposal{GroupContextExtensions{{Extension{type, std::move(data)}}}};
  };
  RequiredCapabilities needs;
  // No member lists 0x0a0a, since leaf_template declares no extension types. "two extension
  // updates" uses this same unsupported type yet expects the count error, so the count is checked
  // before support.
  needs.extension_types = {0x0a0a};
  const struct {
    const char* name;
    std::vector<Proposal> proposals;
    std::string error;
  } cases[] = {
      {"same client added twice", {Proposal{Add{fresh}}, Proposal{Add{newcomer.key_package()}}},
       "An added key package uses a signature key already in the group."},
      {"member added again", {Proposal{Add{b().key_package()}}},
       "An added key package uses a signature key already in the group."},
      {"encryption key in use", {Proposal{Add{stolen_key}}},
       "An added key package uses an encryption key already in the group."},
      {"leaf removed twice", {Proposal{Remove{1}}, Proposal{Remove{1}}}, "Two proposals change the same leaf."},
      {"committer removed", {Proposal{Remove{0}}}, "The committer can not remove itself."},
      {"blank leaf removed", {Proposal{Remove{3}}}, "A Remove proposal names a blank or unknown leaf."},
      {"short psk nonce", {psk(16, ResumptionPSKUsage::application)},
       "The nonce of a pre-shared key has the wrong length."},
      {"psk of a reinit", {psk(32, ResumptionPSKUsage::reinit)},
       "A commit can only use resumption pre-shared keys of the application usage."},
      {"psk named twice", {psk(32, ResumptionPSKUsage::application), psk(32, ResumptionPSKUsage::application)},
       "A pre-shared key is named twice."},
      {"two extension updates", {extensions(0x0a0a, {}), extensions(0x0a0a, {})},
       "More than one GroupContextExtensions proposal."},
      {"extension of another structure",
       {extensions(static_cast<std::uint16_t>(ExtensionType::ratchet_tree), {})},
       "The GroupContextExtensions proposal carries an extension that a group context can not hold."},
      {"extension no member supports", {extensions(0x0a0a, {})},
       "Unsupported extensions found in the GroupContext or KeyPackage of another member."},
      {"requirement no member meets",
       {extensions(static_cast<std::uint16_t>(ExtensionType::required_capabilities), *encode(needs))},
       "A leaf node does not support the group's required capabilities."},
  };
  // Each case must fail without staging a commit or changing the context, so every case meets the
  // same unchanged group.
  const GroupContext before = a().group->context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a().group->commit(c.proposals, a().random, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(a().group->has_pending_commit());
    EXPECT_EQ(a().group->context(), before);
  }
}

// Received proposals that clash are resolved by the committer: a Remove wins over the
// removed member's Updates, the latest Update of a member replaces its earlier ones, and a
// leaf that two members propose to remove is removed once.
TEST_F(SmallGroup, CommitterResolvesClashingProposals) {
  // d takes leaf 3, the first leaf after a, b and c.
  Member d(160, "3");
  auto add = *a().group->add_members({d.key_package()}, a().random, kNow);
  // d is moved into the list before it joins; join builds its lookup from the moved object, so the
  // stored key package secrets move with it.
  members.push_back(std::make_unique<Member>(std::move(d)));
  Member& dm = *members.back();
  deliver(members, a(), add.commit);
  ASSERT_TRUE(dm.join(*add.welcome).has_value());

  // Returns the proposal as the committer received it.
  auto share = [&](Member& from, Proposal p) {
    // Every member except the sender processes and stores the proposal so that a later commit can
    // refer to it; only a's copy is returned.
    std::optional<Proposal> received;
    auto message = from.group->propose(std::move(p), from.random);
    EXPECT_TRUE(message.has_value()) << message.error().display();
    for (auto& m : members) {
      if (m.get() == &from) continue;
      auto r = m->group->process(*message, kNow);
      EXPECT_TRUE(r.has_value()) << m->name << ": " << r.error().display();
      // After a failed process there is nothing to store.
      if (!r) continue;
      auto& queued = std::get<QueuedProposal>(r->content);
      if (m.get() == &a()) received = queued.proposal();
      EXPECT_TRUE(m->group->store_pending_proposal(std::move(queued)).has_value());
    }
    return received;
  };
  share(b(), Proposal{Update{b().leaf_template()}});
  // b's second Update is the one that must reach the tree.
  const auto latest = share(b(), Proposal{Update{b().leaf_template()}});
  ASSERT_TRUE(latest.has_value());
  share(c(), Proposal{Update{c().leaf_template()}});
  // d and b both propose removing leaf 2, c, which also has its own Update queued.
  share(dm, Proposal{Remove{2}});  // c
  share(b(), Proposal{Remove{2}});
  // With an empty list the commit is built only from the stored proposals.
  auto out = a().group->commit({}, a().random, kNow);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  deliver(members, a(), out->commit);
  EXPECT_FALSE(c().group->is_active());
  EXPECT_EQ(a().group->tree().leaf(2), nullptr);
  // b's leaf carries the encryption key from its latest Update.
  EXPECT_EQ(a().group->tree().leaf(1)->encryption_key,
            std::get<Update>(latest->content).leaf_node.encryption_key);
  // b's second Update is the one in the tree: b still decrypts, and everyone agrees.
  expect_agreement(members);
  // One more empty commit shows that the group still advances after the clashes are resolved.
  auto later = *a().group->commit({}, a().random, kNow);
  deliver(members, a(), later.commit);
  expect_agreement(members);
}

TEST(Group, PublicHandshakeIsRefusedUnderThePrivatePolicy) {
  std::vector<std::unique_ptr<Member>> members;
  members.push_back(std::make_unique<Member>(7, "7"));
  members.push_back(std::make_unique<Member>(8, "8"));
  GroupConfig public_config;
  // The founder sends handshake messages in the clear, while the joiner keeps the default private
  // policy.
  public_config.encrypt_handshake = false;
  members[0]->group.emplace(found(*members[0], public_config));
  auto out = *members[0]->group->add_members({members[1]->key_package()}, members[0]->random, kNow);
  ASSERT_TRUE(members[0]->group->merge_pending_commit().has_value());
  ASSERT_TRUE(members[1]->join(*out.welcome).has_value());  // private policy by default
  auto commit = *members[0]->group->commit({}, members[0]->random, kNow);
  // The commit really is framed in the clear, so the refusal comes from the policy check.
  ASSERT_EQ(commit.commit.wire_format(), WireFormat::mls_public_message);
  auto r = members[1]->group->process(commit.commit, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "The message's wire format is incompatible with the group's wire format policy.");
}

TEST(Group, WelcomeWithoutTreeNeedsOne) {
  std::vector<std::unique_ptr<Member>> members;
  members.push_back(std::make_unique<Member>(11, "11"));
  members.push_back(std::make_unique<Member>(12, "12"));
  GroupConfig no_tree;
  // Without the tree extension the Welcome carries no tree, and Member::join supplies none of its
  // own.
  no_tree.ratchet_tree_extension = false;
  members[0]->group.emplace(found(*members[0], no_tree));
  auto out = *members[0]->group->add_members({members[1]->key_package()}, members[0]->random, kNow);
  auto r = members[1]->join(*out.welcome);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "No ratchet tree available to build initial tree after receiving a Welcome message.");
  // A Welcome for a key package this member never made.
  Member stranger(13, "13");
  // stranger has stored no key packages, so the lookup finds nothing.
  auto r2 = stranger.join(*out.welcome);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().display(), "No matching key package was found in the key store.");
}

TEST(Group, KeyPackageChecks) {
  Member m(21, "21");
  const KeyPackage good = m.key_package();
  // The unchanged package passes, so each case below fails only through its one change.
  ASSERT_TRUE(validate_key_package(good, kNow).has_value());
  const struct {
    const char* name;
    std::function<void(KeyPackage&)> mutate;
    std::uint64_t now;
    std::string error;
  } cases[] = {
      {"expired", [](KeyPackage&) {}, kNow + 7'257'601,
       "Lifetime is in the past: not_after=" + std::to_string(kNow + 7'257'600) + ", now=" +
           std::to_string(kNow + 7'257'601) + "."},
      {"not yet valid", [](KeyPackage&) {}, kNow - 3601,
       "Lifetime is in the future: not_before=" + std::to_string(kNow - 3600) + ", now=" +
           std::to_string(kNow - 3601) + "."},
      {"version", [](KeyPackage& k) { k.version = 2; }, kNow, "The protocol version is not valid."},
      {"package signature", [](KeyPackage& k) { k.signature[0] ^= 1; }, kNow,
       "The key package signature is not valid."},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[0] ^= 1; }, kNow,
       "The leaf node signature is not valid."},
  };
  // Each case changes a fresh copy. The two lifetime cases leave the package alone and set now to
  // kNow + 7'257'601, one second past not_after, or to kNow - 3601, one second before not_before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPackage kp = good;
    c.mutate(kp);
    auto r = validate_key_package(kp, c.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// Mutated real commits, framed in the clear so that mutations reach the commit checks, are
// refused without changing the group (under ASan: without reading out of bounds).
TEST(Group, MutatedCommitsAreRefusedAndChangeNothing) {
  std::vector<std::unique_ptr<Member>> members;
  GroupConfig config;
  // b's group uses the same policy, so it accepts commits sent in the clear.
  config.encrypt_handshake = false;
  ASSERT_NO_FATAL_FAILURE(build_group(members, 3, 300, config));
  Member& a = *members[0];
  Member& b = *members[1];
  std::vector<Bytes> seeds;
  // All three commits are built in the same epoch, with a's pending commit cleared after each, so
  // every one is valid for b's current epoch.
  seeds.push_back(*encode(a.group->remove_members({2}, a.random, kNow)->commit));
  a.group->clear_pending_commit();
  seeds.push_back(*encode(a.group->commit({}, a.random, kNow)->commit));
  a.group->clear_pending_commit();
  Member newcomer(400, "400");
  seeds.push_back(*encode(a.group->add_members({newcomer.key_package()}, a.random, kNow)->commit));
  a.group->clear_pending_commit();

  const GroupContext before = b.group->context();
  std::mt19937 rng(5);
  int decoded = 0;
  for (int round = 0; round < 600; ++round) {
    Bytes m = seeds[rng() % seeds.size()];
    // One random bit of one random byte is flipped per round.
    const std::size_t at = rng() % m.size();
    m[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto message = decode_mls_message(m);
    // Most flips break the encoding; only messages that still decode reach b.
    if (!message) continue;
    ++decoded;
    auto r = b.group->process(*message, kNow);
    ASSERT_FALSE(r.has_value()) << "mutation at byte " << at << " was accepted";
    // b never merges here, so its context must match the state captured before the loop.
    ASSERT_EQ(b.group->context(), before);
  }
  // At least one mutation must have decoded, or the loop tested nothing.
  EXPECT_GT(decoded, 0);
  // The untouched commits still process.
  for (const auto& s : seeds) EXPECT_TRUE(b.group->process(*decode_mls_message(s), kNow).has_value());
}

}  // namespace

// Reads the current epoch's membership key from Group's private state, so that tests can give
// content they re-sign a valid membership tag.
struct GroupTestAccess {
  static BytesView membership_key(const Group& g) { return g.epoch_->secrets.membership_key.span(); }
};

namespace {

// Commits changed beneath a valid signature and membership tag reach every check of commit
// processing (proposals, path, ciphertexts); each must be refused and change nothing.
TEST(Group, CommitsAlteredUnderAValidSignatureAreRefused) {
  std::vector<std::unique_ptr<Member>> members;
  GroupConfig config;
  config.encrypt_handshake = false;
  // Four members, seeds 500 to 503, so leaves 2 and 3 both exist for the removals below.
  ASSERT_NO_FATAL_FAILURE(build_group(members, 4, 500, config));
  Member& a = *members[0];
  Member& b = *members[1];
  Member newcomer(600, "600");
  std::vector<AuthenticatedContent> seeds;
  // Keeps the content and its authentication data rather than the framed message, so that each can
  // be edited and re-signed. Clearing the pending commit keeps every seed in the same epoch.
  auto keep = [&](Result<CommitOutput> out) {
    ASSERT_TRUE(out.has_value());
    const auto& pub = std::get<PublicMessage>(out->commit.body);
    seeds.push_back({WireFormat::mls_public_message, pub.content, pub.auth});
    a.group->clear_pending_commit();
  };
  keep(a.group->remove_members({3}, a.random, kNow));
  keep(a.group->commit({}, a.random, kNow));
  keep(a.group->add_members({newcomer.key_package()}, a.random, kNow));
  // The fourth seed combines a removal with an add, giving the two-proposal list that the swap
  // edit needs.
  keep(a.group->commit({Proposal{Remove{2}}, Proposal{Add{newcomer.key_package()}}}, a.random, kNow));

  // Edits that bit flips of the encoding rarely make.
  const std::function<bool(Commit&, std::mt19937&)> edits[] = {
      [](Commit& c, std::mt19937&) { c.path.reset(); return true; },
      [](Commit& c, std::mt19937&) {
        // An edit returns false when the commit has nothing it can change, here an empty proposal
        // list, and that round is skipped.
        if (c.proposals.empty()) return false;
        c.proposals.push_back(c.proposals.front());
        return true;
      },
      [](Commit& c, std::mt19937&) {
        if (c.proposals.size() < 2) return false;
        std::swap(c.proposals.front(), c.proposals.back());
        return true;
      },
      [](Commit& c, std::mt19937& rng) {
        if (!c.path || c.path->nodes.empty()) return false;
        c.path->nodes.erase(c.path->nodes.begin() + static_cast<long>(rng() % c.path->nodes.size()));
        return true;
      },
      [](Commit& c, std::mt19937& rng) {
        if (!c.path || c.path->nodes.empty()) return false;
        auto& cts = c.path->nodes[rng() % c.path->nodes.size()].encrypted_path_secret;
        if (cts.empty()) return false;
        // Either duplicates the first ciphertext of a random node or drops its last one, so that
        // node's ciphertext count changes by one.
        rng() % 2 ? cts.push_back(cts.front()) : cts.pop_back();
        return true;
      },
      [](Commit& c, std::mt19937&) {
        if (!c.path || c.path->nodes.size() < 2) return false;
        std::swap(c.path->nodes.front(), c.path->nodes.back());
        return true;
      },
  };

  const GroupContext before = b.group->context();
  const Bytes authenticator(b.group->epoch_authenticator().begin(), b.group->epoch_authenticator().end());
  std::mt19937 rng(17);
  int tried = 0;
  for (int round = 0; round < 400; ++round) {
    const AuthenticatedContent& seed = seeds[rng() % seeds.size()];
    Commit commit = std::get<Commit>(seed.content.content);
    // One round in three applies a structural edit. The others flip one to three bits of the
    // encoded Commit and keep the result only if it still decodes.
    if (rng() % 3 == 0) {
      if (!edits[rng() % std::size(edits)](commit, rng)) continue;
    } else {
      Bytes bytes = *encode(commit);
      for (unsigned flips = 1 + rng() % 3; flips > 0; --flips) {
        bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      auto decoded = decode<Commit>(bytes);
      if (!decoded) continue;
      commit = std::move(*decoded);
    }
    // An edit that leaves the commit equal to its seed, such as swapping two equal ends, changes
    // nothing and is skipped.
    if (commit == std::get<Commit>(seed.content.content)) continue;
    FramedContent content = seed.content;
    content.content = commit;
    // Re-signing with a's key over a's context, the epoch b is also in, keeps the signature valid
    // for the altered content.
    auto signed_content = sign_content(WireFormat::mls_public_message, content, a.group->context(),
                                       a.sig_priv.span());
    ASSERT_TRUE(signed_content.has_value());
    // The confirmation tag is copied from the unaltered seed.
    signed_content->auth.confirmation_tag = seed.auth.confirmation_tag;
    MLSMessage message;
    // A valid membership tag means that b can only refuse through the commit checks themselves.
    message.body = protect_public(*signed_content, a.group->context(),
                                  GroupTestAccess::membership_key(*a.group));
    ++tried;
    auto r = b.group->process(message, kNow);
    ASSERT_FALSE(r.has_value()) << "round " << round << " was accepted";
    ASSERT_EQ(b.group->context(), before);
    // The epoch authenticator, copied before the loop, must be unchanged as well.
    ASSERT_TRUE(std::ranges::equal(b.group->epoch_authenticator(), authenticator));
  }
  // More than 100 rounds must have reached b, so skipped rounds can not leave the test empty.
  EXPECT_GT(tried, 100);
  // The untouched commits, framed the same way, still process.
  for (const auto& seed : seeds) {
    MLSMessage message;
    message.body = protect_public(seed, a.group->context(), GroupTestAccess::membership_key(*a.group));
    auto r = b.group->process(message, kNow);
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
}

// A committer's new leaf must bring a new encryption key; one re-signed with the old key
// is refused.
TEST(Group, PathLeafMustChangeTheEncryptionKey) {
  std::vector<std::unique_ptr<Member>> members;
  GroupConfig config;
  config.encrypt_handshake = false;
  ASSERT_NO_FATAL_FAILURE(build_group(members, 3, 700, config));
  Member& a = *members[0];
  Member& b = *members[1];
  // a's empty commit carries an update path with a new leaf.
  auto out = a.group->commit({}, a.random, kNow);
  ASSERT_TRUE(out.has_value());
  const auto& pub = std::get<PublicMessage>(out->commit.body);
  FramedContent content = pub.content;
  Commit& commit = std::get<Commit>(content.content);
  LeafNode& leaf = commit.path->leaf_node;
  // Put back a's current encryption key, then re-sign the leaf with the group id and leaf index 0,
  // unlike a key package's leaf, so that the leaf signature itself stays valid.
  leaf.encryption_key = a.group->tree().leaf(0)->encryption_key;
  leaf.signature = *sign_with_label(a.sig_priv.span(), "LeafNodeTBS", leaf_node_tbs(leaf, a.group->group_id(), 0));
  // The content signature and membership tag are redone as in the test above, and the original
  // confirmation tag is kept.
  auto signed_content = sign_content(WireFormat::mls_public_message, content, a.group->context(), a.sig_priv.span());
  ASSERT_TRUE(signed_content.has_value());
  signed_content->auth.confirmation_tag = pub.auth.confirmation_tag;
  MLSMessage message;
  message.body = protect_public(*signed_content, a.group->context(), GroupTestAccess::membership_key(*a.group));
  const GroupContext before = b.group->context();
  auto r = b.group->process(message, kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "The UpdatePath's leaf node keeps the committer's encryption key.");
  EXPECT_EQ(b.group->context(), before);
}

}  // namespace
}  // namespace mls
