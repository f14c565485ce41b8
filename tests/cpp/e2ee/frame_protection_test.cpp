// Frame encryption and decryption between members that hold the same epoch's frame keys.

#include <gtest/gtest.h>

#include "e2ee/e2ee_printers.h"

#include <cstdint>
#include <string>
#include <vector>

#include "e2ee/frame_decryption.h"
#include "e2ee/frame_encryption.h"
#include "e2ee/key_id.h"
#include "e2ee/mls_session.h"
#include "e2ee/sframe_header.h"

namespace zandrel::e2ee {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each character into one byte, used both for payloads and for user ids written in decimal.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Members named by leaf index: leaf i has user id 100 + i.
MemberMap members_of(std::initializer_list<std::uint32_t> leaves) {
  // Each leaf maps to its decimal user id as bytes, so members_of({2, 3}) gives {2: "102", 3:
  // "103"}, which decrypted identities are checked against.
  MemberMap m;
  for (auto leaf : leaves) m[leaf] = text(std::to_string(100 + leaf));
  return m;
}

// The base key of an epoch, the same for every member of it.
SecretBytes base_key_for(std::uint64_t epoch) {
  // Fills BASE_KEY_LENGTH bytes with epoch * 31 + i, cut to a byte, so sessions built for the same
  // epoch derive the same frame keys. For epoch 1 the bytes start 31, 32, 33.
  SecretBytes key(BASE_KEY_LENGTH);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(epoch * 31 + i);
  return key;
}

FrameKeys keys_at(std::uint64_t epoch, std::uint32_t own, const MemberMap& members) {
  // Derives the frame keys of the member at leaf own; the EXPECT records a refusal such as a group
  // too large.
  auto keys = assemble_frame_keys(base_key_for(epoch), members, epoch, own);
  EXPECT_TRUE(keys);
  return std::move(*keys);
}

MlsSession session_at(std::uint64_t epoch, std::uint32_t own, const MemberMap& members) {
  // Only current_keys is set, so a fresh session has no previous epoch to fall back to until
  // rotate_frame_keys moves one there.
  MlsSession s;
  s.current_keys = keys_at(epoch, own, members);
  return s;
}

// Passed as the metadata authenticated with every frame; TamperingIsRefused flips each of its
// bytes in turn.
const Bytes AUDIO_HEADER = {'C', 1, 0, 0, 0, 7, 0, 9, 0, 0, 0x03, 0xC0};

Bytes encrypt(MlsSession& s, std::uint64_t context, const Bytes& payload,
              const Bytes& metadata = AUDIO_HEADER) {
  // On failure the error text is recorded and an empty frame is returned, so later checks on that
  // frame fail too.
  auto r = encrypt_frame(s, context, payload, metadata);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : Bytes{};
}

E2eeError decrypt_error(MlsSession& s, const Bytes& frame, const Bytes& metadata = AUDIO_HEADER) {
  // Expects refusal and returns decrypt_frame's error for comparison with EXPECT_EQ.
  auto r = decrypt_frame(s, frame, metadata);
  EXPECT_FALSE(r);
  return r ? E2eeError::not_a_member() : r.error();
}

E2eeError replay_error(SframeError::ReplayKind kind, std::uint64_t key_id, std::uint64_t ctr) {
  // Wraps the replay error in an E2eeError so it compares directly with what decrypt_frame
  // returns.
  return SframeError::replay(kind, key_id, ctr);
}

TEST(FrameProtection, KeyIdsHeadersAndRoundTrip) {
  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::uint32_t sender;
    std::uint64_t context;
    std::uint64_t key_id;
    Bytes first_header;
  };
  // The key id is context << 16 | leaf << 4 | epoch mod 16. Leaf 2 in epoch 5 gives 0x25, and
  // epoch 21 (21 mod 16 = 5) gives the same id. Header byte 0x80 announces a one-byte key id and
  // carries counter 0 itself, and key id 0 fits in the first byte as 0x00. Camera context 2, leaf
  // 300, epoch 3 gives 0x212C3, written as three bytes after 0xA0.
  const Case cases[] = {
      {"audio leaf 2 epoch 5", 5, 2, 0, 0x25, {0x80, 0x25}},
      {"audio leaf 2 epoch 21", 21, 2, 0, 0x25, {0x80, 0x25}},
      {"audio leaf 1 epoch 0", 0, 1, 0, 0x10, {0x80, 0x10}},
      {"audio leaf 0 epoch 0", 0, 0, 0, 0x00, {0x00}},
      {"camera leaf 300 epoch 3", 3, 300, 2, (2u << 16) | (300u << 4) | 3,
       {0xA0, 0x02, 0x12, 0xC3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The receiver must be a different leaf, since a frame from one's own leaf is refused as an
    // unknown sender.
    const std::uint32_t receiver = c.sender == 7 ? 8 : 7;
    const MemberMap members = members_of({c.sender, receiver});
    MlsSession tx = session_at(c.epoch, c.sender, members);
    MlsSession rx = session_at(c.epoch, receiver, members);
    EXPECT_EQ(make_key_id(c.context, c.sender, c.epoch), c.key_id);

    // Counters 0 to 7 fit in the first header byte and counter 8 needs a byte of its own, so nine
    // frames cover both header lengths.
    for (std::uint64_t ctr = 0; ctr < 9; ++ctr) {
      const Bytes payload = text("frame " + std::to_string(ctr));
      const Bytes frame = encrypt(tx, c.context, payload);
      const std::size_t hlen = sframe_header_length(c.key_id, ctr);
      // A frame is the header, the ciphertext of the payload's length, and a 16-byte tag.
      ASSERT_EQ(frame.size(), hlen + payload.size() + 16);
      if (ctr == 0) {
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + hlen), c.first_header);
      }

      // Leaf, epoch and context come from the key id alone; the identity comes from the receiver's
      // member map.
      const auto opened = decrypt_frame(rx, frame, AUDIO_HEADER);
      ASSERT_TRUE(opened) << opened.error().display();
      EXPECT_EQ(opened->payload, payload);
      EXPECT_EQ(opened->identity, text(std::to_string(100 + c.sender)));
      EXPECT_EQ(opened->epoch, c.epoch);
      EXPECT_EQ(opened->counter, ctr);
      EXPECT_EQ(opened->context_id, c.context);
      EXPECT_EQ(opened->sender_index, c.sender);
    }
  }
  // The ninth audio frame of leaf 2 in epoch 5.
  MlsSession tx = session_at(5, 2, members_of({2, 3}));
  Bytes frame;
  // The ninth frame has counter 8. 0x88 announces a one-byte key id and a one-byte counter, giving
  // 0x88 0x25 0x08.
  for (int i = 0; i < 9; ++i) frame = encrypt(tx, 0, text("x"));
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 3), (Bytes{0x88, 0x25, 0x08}));
}

TEST(FrameProtection, ContextsKeepSeparateCountersAndKeys) {
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(4, 1, members);
  MlsSession rx = session_at(4, 0, members);
  // Context 0 uses counters 0 to 2. The camera frame on context 2 still starts at 0, and the next
  // audio frame continues at 3.
  for (int i = 0; i < 3; ++i) encrypt(tx, 0, text("audio"));
  const auto camera = decrypt_frame(rx, encrypt(tx, 2, text("camera")), AUDIO_HEADER);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->counter, 0u);
  EXPECT_EQ(camera->context_id, 2u);
  const auto audio = decrypt_frame(rx, encrypt(tx, 0, text("audio")), AUDIO_HEADER);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->counter, 3u);
  // The sender keeps one state per context it used, and the receiver keeps one entry per context
  // heard from leaf 1. The two contexts' sending keys differ.
  EXPECT_EQ(tx.current_keys->senders.size(), 2u);
  EXPECT_EQ(rx.current_keys->receivers.size(), 2u);
  EXPECT_FALSE(tx.current_keys->senders.at(0).key == tx.current_keys->senders.at(2).key);
}

TEST(FrameProtection, ReplaysAndTheWindowEdges) {
  using Kind = SframeError::ReplayKind;
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(0, 1, members);
  MlsSession rx = session_at(0, 0, members);
  std::vector<Bytes> frames;
  // 201 frames from leaf 1 in epoch 0 (key id 0x10), with counters 0 to 200.
  for (int i = 0; i <= 200; ++i) frames.push_back(encrypt(tx, 0, text("f" + std::to_string(i))));

  ASSERT_TRUE(decrypt_frame(rx, frames[200], AUDIO_HEADER));
  EXPECT_EQ(decrypt_error(rx, frames[200]), replay_error(Kind::Duplicate, 0x10, 200));
  // Once counter 200 is accepted, counter 100 (100 behind) is too old, while 101 (99 behind) opens
  // exactly once. The window's edge lies between the two.
  EXPECT_EQ(decrypt_error(rx, frames[100]), replay_error(Kind::TooOld, 0x10, 100));
  ASSERT_TRUE(decrypt_frame(rx, frames[101], AUDIO_HEADER));  // 99 behind, never seen
  EXPECT_EQ(decrypt_error(rx, frames[101]), replay_error(Kind::Duplicate, 0x10, 101));

  // A frame that fails authentication leaves the window alone: the genuine frame with the
  // same counter still opens afterwards.
  Bytes forged = frames[150];
  // Flipping the last byte changes the authentication tag.
  forged.back() ^= 1;
  EXPECT_EQ(decrypt_error(rx, forged), E2eeError(SframeError::authentication()));
  EXPECT_TRUE(decrypt_frame(rx, frames[150], AUDIO_HEADER));
}

TEST(FrameProtection, TamperingIsRefused) {
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(2, 1, members);
  MlsSession rx = session_at(2, 0, members);
  const Bytes frame = encrypt(tx, 0, text("hello"));
  const E2eeError auth = SframeError::authentication();

  // Flipping any single metadata byte must make the frame fail authentication.
  for (std::size_t i = 0; i < AUDIO_HEADER.size(); ++i) {
    Bytes meta = AUDIO_HEADER;
    meta[i] ^= 0x01;
    EXPECT_EQ(decrypt_error(rx, frame, meta), auth) << "metadata byte " << i;
  }
  // Empty metadata differs from what was sealed, so it is refused in the same way.
  EXPECT_EQ(decrypt_error(rx, frame, Bytes{}), auth);
  // The header goes into the associated data: a counter byte changed from 0 to 1 keeps
  // the key id valid but must not open.
  ASSERT_EQ(frame[0], 0x80);
  Bytes header_changed = frame;
  header_changed[0] = 0x81;
  EXPECT_EQ(decrypt_error(rx, header_changed), auth);
  // Same key id and counter, written with a longer counter field.
  Bytes longer = {0x88, frame[1], 0x00};
  // Keeps the key id byte and the original body, so only the counter's encoding differs. The
  // header bytes that entered the associated data then no longer match.
  longer.insert(longer.end(), frame.begin() + 2, frame.end());
  EXPECT_EQ(decrypt_error(rx, longer), auth);
  Bytes body_changed = frame;
  // Byte 3 lies past the two-byte header, inside the ciphertext.
  body_changed[3] ^= 0x40;
  EXPECT_EQ(decrypt_error(rx, body_changed), auth);
  // Header plus fewer than 16 bytes.
  EXPECT_EQ(decrypt_error(rx, Bytes(frame.begin(), frame.begin() + 2 + 15)), auth);
  // A header with no body is also reported as an authentication failure, not as a short buffer.
  EXPECT_EQ(decrypt_error(rx, Bytes(frame.begin(), frame.begin() + 2)), auth);
  // The untouched frame still opens: no failure above marked its counter.
  EXPECT_TRUE(decrypt_frame(rx, frame, AUDIO_HEADER));
}

TEST(FrameProtection, RefusedBeforeOpening) {
  const MemberMap members = members_of({0, 1, 5});
  MlsSession rx = session_at(0, 0, members);
  MlsSession own = session_at(0, 0, members);  // another device with the same leaf
  // The outsider sits at leaf 9, which rx's member map lacks.
  MlsSession outsider = session_at(0, 9, members_of({0, 9}));

  struct Case {
    const char* name;
    Bytes frame;
    E2eeError expected;
  };
  // 0x90 announces a two-byte key id, but only one byte follows. 0xA8 announces a three-byte key
  // id and a one-byte counter. Key id 0x80000 has epoch bits 0, matching rx, and is refused as
  // invalid. With epoch bits 3 the epoch lookup refuses it first. The single byte 0x30 carries key
  // id 3 and counter 0, meaning epoch bits 3 against rx's epoch 0.
  const Case cases[] = {
      {"empty", {}, SframeError::short_buffer(0)},
      {"header cut", {0x90, 0x01}, SframeError::short_buffer(2)},
      {"own leaf", encrypt(own, 0, text("echo")), E2eeError::unknown_sender(0)},
      {"not a member", encrypt(outsider, 0, text("hi")), E2eeError::unknown_sender(9)},
      {"key id 0x80000", {0xA8, 0x08, 0x00, 0x00, 0x00}, E2eeError::invalid_key_id(0x80000)},
      {"oversized, other epoch", {0xA8, 0x08, 0x00, 0x03, 0x00}, E2eeError::unknown_epoch(3)},
      {"unknown epoch", {0x30}, E2eeError::unknown_epoch(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt_error(rx, c.frame), c.expected) << c.name;
  }
  EXPECT_EQ(E2eeError::invalid_key_id(0x80000).display(), "ungültige Key-ID 0x80000");
  // The refused frames left no replay or receiver state behind.
  EXPECT_TRUE(rx.current_keys->replay.empty());
  EXPECT_TRUE(rx.current_keys->receivers.empty());

  // No members at all: every sender is unknown.
  MlsSession lonely = session_at(0, 0, {});
  EXPECT_EQ(decrypt_error(lonely, encrypt(outsider, 0, text("hi"))), E2eeError::unknown_sender(9));
}

TEST(FrameProtection, PreviousEpochOpensOlderDoesNot) {
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(5, 1, members);
  MlsSession rx = session_at(5, 0, members);
  // Two epoch-5 frames; the second is kept back for after a further rotation.
  const Bytes old5 = encrypt(tx, 0, text("epoch 5 a"));
  const Bytes old5b = encrypt(tx, 0, text("epoch 5 b"));

  // rotate_frame_keys moves the current keys into previous_keys and installs the new epoch's keys.
  rotate_frame_keys(tx, keys_at(6, 1, members));
  rotate_frame_keys(rx, keys_at(6, 0, members));
  const Bytes new6 = encrypt(tx, 0, text("epoch 6"));
  EXPECT_EQ(Bytes(new6.begin(), new6.begin() + 2), (Bytes{0x80, 0x16}));  // CTR 0 again

  // The epoch-5 frame still opens, through previous_keys.
  auto opened = decrypt_frame(rx, old5, AUDIO_HEADER);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->epoch, 5u);
  opened = decrypt_frame(rx, new6, AUDIO_HEADER);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->epoch, 6u);

  // Only rx advances to 7. Epoch 5 is now two epochs back and refused, while tx, still in epoch 6,
  // is heard through previous_keys.
  rotate_frame_keys(rx, keys_at(7, 0, members));
  EXPECT_EQ(rx.current_keys->epoch, 7u);
  EXPECT_EQ(rx.previous_keys->epoch, 6u);
  EXPECT_EQ(decrypt_error(rx, old5b), E2eeError::unknown_epoch(5));
  EXPECT_TRUE(decrypt_frame(rx, encrypt(tx, 0, text("still 6")), AUDIO_HEADER));
}

TEST(FrameProtection, EpochsSixteenApartPreferCurrentKeys) {
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(1, 1, members);
  MlsSession rx = session_at(1, 0, members);
  encrypt(tx, 0, text("epoch 1, CTR 0"));
  const Bytes old = encrypt(tx, 0, text("epoch 1, CTR 1"));
  // Epochs 1 and 17 share the low four bits, so both use key id 0x11. rx then holds 17 as its
  // current keys and 1 as its previous keys.
  rotate_frame_keys(tx, keys_at(17, 1, members));
  rotate_frame_keys(rx, keys_at(17, 0, members));
  // The new frame has counter 0 again and opens with the epoch-17 keys.
  const auto opened = decrypt_frame(rx, encrypt(tx, 0, text("epoch 17")), AUDIO_HEADER);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->epoch, 17u);
  // Same key id, but the current keys are tried and the frame does not authenticate.
  EXPECT_EQ(decrypt_error(rx, old), E2eeError(SframeError::authentication()));
}

TEST(FrameProtection, MemberCheckAndGroupLimits) {
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(0, 1, members);
  MlsSession rx = session_at(0, 0, members);
  const Bytes frame = encrypt(tx, 0, text("hi"));

  // After the rotation both slots are filled. clear_frame_keys empties both, after which neither
  // encrypting nor decrypting is possible.
  rotate_frame_keys(rx, keys_at(1, 0, members));
  clear_frame_keys(rx);
  EXPECT_FALSE(rx.current_keys);
  EXPECT_FALSE(rx.previous_keys);
  EXPECT_EQ(decrypt_error(rx, frame), E2eeError::not_a_member());
  EXPECT_EQ(encrypt_frame(rx, 0, text("x"), AUDIO_HEADER).error(), E2eeError::not_a_member());

  // Leaf 4096 does not fit the twelve leaf bits of the key id. Encrypting is refused in every
  // context, and no sender state is created.
  MlsSession high = session_at(0, 4096, members_of({0, 4096}));
  for (std::uint64_t context : {0, 1, 2}) {
    EXPECT_EQ(encrypt_frame(high, context, text("x"), AUDIO_HEADER).error(),
              E2eeError::group_too_large());
  }
  EXPECT_TRUE(high.current_keys->senders.empty());

  // A context id that does not fit the key id would share another context's key.
  EXPECT_EQ(encrypt_frame(tx, std::uint64_t{1} << 48, text("x"), AUDIO_HEADER).error(),
            E2eeError::invalid_context(std::uint64_t{1} << 48));

  MemberMap full;
  // 4096 members on even leaves up to 8190 are accepted by assemble_frame_keys. Adding leaf 8191
  // makes 4097 members, which is refused.
  for (std::uint32_t i = 0; i < 4096; ++i) full[i * 2] = text(std::to_string(i));
  EXPECT_TRUE(assemble_frame_keys(base_key_for(0), full, 0, 0));
  full[8191] = text("one more");
  EXPECT_EQ(assemble_frame_keys(base_key_for(0), full, 0, 0).error(), E2eeError::group_too_large());
}

TEST(FrameProtection, CounterExhaustion) {
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(0, 1, members);
  MlsSession rx = session_at(0, 0, members);
  encrypt(tx, 0, text("first"));
  // counter holds the next value to send. Set to UINT64_MAX - 1, it lets two more frames out, the
  // last with counter UINT64_MAX.
  tx.current_keys->senders.at(0).counter = UINT64_MAX - 1;

  for (std::uint64_t ctr : {UINT64_MAX - 1, UINT64_MAX}) {
    const auto opened = decrypt_frame(rx, encrypt(tx, 0, text("late")), AUDIO_HEADER);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->counter, ctr);
  }
  const auto refused = encrypt_frame(tx, 0, text("one too many"), AUDIO_HEADER);
  // The following frame is refused, reporting UINT64_MAX as the maximum.
  EXPECT_EQ(refused.error(), E2eeError(SframeError::counter_exhausted(UINT64_MAX)));
  // Other contexts are not affected.
  EXPECT_TRUE(encrypt_frame(tx, 1, text("screen"), AUDIO_HEADER));
}

TEST(FrameProtection, EmptyAndLargePayloads) {
  const MemberMap members = members_of({0, 1});
  MlsSession tx = session_at(3, 1, members);
  MlsSession rx = session_at(3, 0, members);
  // An empty payload gives a frame of header and tag only; 1 MiB checks that a large payload
  // round-trips unchanged.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes frame = encrypt(tx, 1, payload);
    const auto opened = decrypt_frame(rx, frame, AUDIO_HEADER);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(opened->payload, payload);
  }
}

}  // namespace
}  // namespace zandrel::e2ee
