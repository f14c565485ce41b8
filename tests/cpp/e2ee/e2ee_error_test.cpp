/*
 * Pins the exact user-facing text and debug text of the E2eeError and SframeError variants, and
 * which errors carry a source. display() gives the German message, with MLS texts prefixed "MLS: "
 * and wrapped SFrame texts prefixed "SFrame: ". debug() gives a constructor-like form with escaped
 * strings and decimal numbers. An E2eeError built from an SframeError exposes that error through
 * source(), and the other kinds tested here return null. Changing any wording or format in the
 * error types means updating the tables below.
 */
#include "e2ee/e2ee_error.h"

#include <gtest/gtest.h>

namespace zandrel::e2ee {
namespace {

using namespace std::string_literals;

// Each case pairs one error with both renderings, so a change to either format fails here.
TEST(E2eeError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    E2eeError error;
    std::string display;
    std::string debug;
  };
  // Key ids are shown in lowercase hex by display() but in decimal by debug(). For example,
  // 0x80000 is printed as 524288, and the full 64-bit value as 18446744073709551615. The MLS text
  // is shown raw in display() but escaped in debug().
  const std::vector<Case> cases = {
      {mls::Error(mls::ErrorKind::Validation, "Empty \"remove\" list"),
       "MLS: Empty \"remove\" list", "Mls(\"Empty \\\"remove\\\" list\")"},
      // Control characters (C1 included) are escaped; bytes that are no UTF-8 become U+FFFD.
      {mls::Error(mls::ErrorKind::Validation, "\x01\x7f\xc2\x85\xc3\xa4\xff\0\t"s),
       "MLS: \x01\x7f\xc2\x85\xc3\xa4\xff\0\t"s,
       "Mls(\"\\u{1}\\u{7f}\\u{85}\xc3\xa4\xef\xbf\xbd\\0\\t\")"},
      {E2eeError::unexpected_message("Commit erwartet"),
       "unerwartete MLS-Nachricht: Commit erwartet", "UnexpectedMessage(\"Commit erwartet\")"},
      {E2eeError::not_a_member(), "nicht mehr Mitglied der Gruppe", "NotAMember"},
      {SframeError::short_buffer(0), "SFrame: Puffer zu kurz (0 Byte)",
       "Sframe(ShortBuffer { length: 0 })"},
      {E2eeError::unknown_epoch(7), "unbekannte Epoche (untere Bits 7)", "UnknownEpoch(7)"},
      {E2eeError::unknown_sender(12), "unbekannter Sprecher 12", "UnknownSender(12)"},
      {E2eeError::invalid_key_id(0x80000), "ungültige Key-ID 0x80000", "InvalidKeyId(524288)"},
      {E2eeError::invalid_key_id(0xFFFFF), "ungültige Key-ID 0xfffff", "InvalidKeyId(1048575)"},
      {E2eeError::invalid_key_id(0xFFFFFFFFFFFFFFFF), "ungültige Key-ID 0xffffffffffffffff",
       "InvalidKeyId(18446744073709551615)"},
      {E2eeError::invalid_context(9), "ungültiger Kontext 9", "InvalidContext(9)"},
      {E2eeError::group_too_large(), "Gruppe zu groß für die Key-ID", "GroupTooLarge"},
  };
  // Both strings are compared for every case, so adding a variant without a row leaves it
  // untested.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// MLS errors keep only their text, with no wrapped error behind them.
TEST(E2eeError, OnlySframeHasASource) {
  const E2eeError from_mls = mls::Error(mls::ErrorKind::Crypto, "bad signature");
  EXPECT_EQ(from_mls.kind(), E2eeError::Kind::Mls);
  EXPECT_EQ(from_mls.text(), "bad signature");
  EXPECT_EQ(from_mls.source(), nullptr);

  // A replay with key id 0x25 and counter 3; after wrapping, both values must read back unchanged
  // through source().
  const auto replay = SframeError::replay(SframeError::ReplayKind::TooOld, 0x25, 3);
  const E2eeError wrapped = replay;
  const SframeError* source = wrapped.source();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(*source, replay);
  EXPECT_EQ(source->key_id(), 0x25u);
  EXPECT_EQ(source->counter(), 3u);

  // Errors that are neither MLS nor SFrame also report no source, and debug() names the failing
  // one.
  for (const auto& other : {E2eeError::not_a_member(), E2eeError::unknown_epoch(1),
                            E2eeError::unexpected_message("Welcome erwartet"),
                            E2eeError::group_too_large()}) {
    EXPECT_EQ(other.source(), nullptr) << other.debug();
  }
}

// An SframeError on its own displays without the "SFrame: " prefix, which the wrapping E2eeError
// adds. Compare short_buffer(0) in the table above.
TEST(SframeError, KindsCarryTheirValues) {
  using R = SframeError::ReplayKind;
  struct Case {
    SframeError error;
    std::string display;
    std::string debug;
  };
  // Each replay kind has its own wording and debug name. counter_exhausted prints its maximum in
  // decimal, here the largest 64-bit value.
  const std::vector<Case> cases = {
      {SframeError::short_buffer(3), "Puffer zu kurz (3 Byte)", "ShortBuffer { length: 3 }"},
      {SframeError::key_derivation(), "Schlüsselableitung fehlgeschlagen", "KeyDerivation"},
      {SframeError::seal("zu lang"), "Versiegeln fehlgeschlagen: zu lang", "Seal(\"zu lang\")"},
      {SframeError::authentication(), "Authentifizierung fehlgeschlagen", "Authentication"},
      {SframeError::replay(R::Duplicate, 37, 8), "Wiederholung (Key-ID 37, Zähler 8)",
       "Replay { kind: Duplicate, key_id: 37, counter: 8 }"},
      {SframeError::replay(R::TooOld, 37, 1), "zu alt (Key-ID 37, Zähler 1)",
       "Replay { kind: TooOld, key_id: 37, counter: 1 }"},
      {SframeError::counter_exhausted(18446744073709551615u),
       "Zähler erschöpft (Höchstwert 18446744073709551615)",
       "CounterExhausted { max_counter: 18446744073709551615 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Equality also looks at the replay kind, not only at the key id and counter.
  EXPECT_NE(SframeError::replay(R::Duplicate, 1, 2), SframeError::replay(R::TooOld, 1, 2));
  // The accessors return the stored numbers as given.
  EXPECT_EQ(SframeError::counter_exhausted(5).max_counter(), 5u);
  EXPECT_EQ(SframeError::short_buffer(9).length(), 9u);
}

}  // namespace
}  // namespace zandrel::e2ee
