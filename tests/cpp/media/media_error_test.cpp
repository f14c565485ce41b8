/*
 * Checks MediaError, which is built implicitly from a codec, encryption or packet-format error, or
 * from its own factories. Each error has a German display text and a debug form that names the
 * variant. source() returns a pointer to the wrapped error, or monostate when nothing is wrapped.
 */
#include "media/media_error.h"

#include <gtest/gtest.h>

#include <opus.h>

namespace zandrel::media {
namespace {

TEST(MediaError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    MediaError error;
    std::string display;
    std::string debug;
  };
  // Each row holds the error, its display text and its debug form. The display text puts the
  // wrapped error's area before that error's text. The debug form nests the wrapped error's debug
  // form inside the variant name.
  const std::vector<Case> cases = {
      {OpusError(OPUS_BAD_ARG), "Opus: invalid argument",
       "Codec(OpusError { code: -1, message: \"invalid argument\" })"},
      {e2ee::E2eeError::not_a_member(), "Verschlüsselung: nicht mehr Mitglied der Gruppe",
       "E2ee(NotAMember)"},
      {WireError::truncated(), "Paketformat: Paket zu kurz", "Wire(Truncated)"},
      {WireError::version(0), "Paketformat: Version 0 wird nicht unterstützt", "Wire(Version(0))"},
      {MediaError::not_media(), "kein Media-Paket", "NotMedia"},
      {MediaError::frame_size(480), "Frame hat 480 statt 960 Samples", "FrameSize(480)"},
      {MediaError::video_format(), "ungültiges Videobild", "VideoFormat"},
      {MediaError::video_too_large(123456789), "Videobild mit 123456789 Byte ist zu groß",
       "VideoTooLarge(123456789)"},
      {MediaError::stream_mismatch(7), "Stream 7 gehört zu einem anderen Sprecher",
       "StreamMismatch { stream: 7 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(MediaError, SourceIsTheWrappedError) {
  const MediaError wire = WireError::truncated();
  EXPECT_EQ(wire.kind(), MediaError::Kind::Wire);
  // source() returns a variant, and std::get throws if the alternative is not a WireError pointer,
  // so this line also checks which type is wrapped.
  const auto* w = std::get<const WireError*>(wire.source());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(*w, WireError::truncated());

  const MediaError e2ee = e2ee::E2eeError::not_a_member();
  const auto* e = std::get<const e2ee::E2eeError*>(e2ee.source());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), e2ee::E2eeError::Kind::NotAMember);
  // NotAMember is a leaf with no further source.
  EXPECT_EQ(e->source(), nullptr);

  // The chain goes on through the E2eeError to the SFrame error it wraps.
  const MediaError sframe = e2ee::E2eeError(e2ee::SframeError::authentication());
  const auto* inner = std::get<const e2ee::E2eeError*>(sframe.source())->source();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), e2ee::SframeError::Kind::Authentication);

  const MediaError codec = OpusError(OPUS_ALLOC_FAIL);
  EXPECT_EQ(std::get<const OpusError*>(codec.source())->code(), OPUS_ALLOC_FAIL);

  for (const auto& plain : {MediaError::not_media(), MediaError::video_format(),
                            MediaError::frame_size(1), MediaError::video_too_large(1),
                            MediaError::stream_mismatch(1)}) {
    // These variants carry at most a number and wrap no other error.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.source())) << plain.debug();
  }
}

}  // namespace
}  // namespace zandrel::media
