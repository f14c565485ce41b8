/*
 * Checks the video payload format: two big-endian 16-bit dimensions, a one-byte codec name length,
 * the UTF-8 name, then the frame data. The parser takes the keyframe flag and the timestamp as
 * arguments and stores them unchanged in the frame.
 */
#include "media/video_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(VideoPayload, BuildsAndParsesBack) {
  const Bytes data = {0, 0, 0, 1, 0x67};
  auto payload = build_video_payload(1280, 720, "avc1.42e033", data);
  ASSERT_TRUE(payload);
  // 1280 is 0x0500 and 720 is 0x02D0, followed by the name length 11 and the name's first letter.
  EXPECT_EQ(Bytes(payload->begin(), payload->begin() + 6), (Bytes{0x05, 0x00, 0x02, 0xD0, 11, 'a'}));
  EXPECT_EQ(payload->size(), 5 + 11 + data.size());
  auto frame = parse_video_payload(*payload, true, 123456);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->codec, "avc1.42e033");
  EXPECT_EQ(frame->data, data);
  EXPECT_EQ(frame->width, 1280);
  EXPECT_EQ(frame->height, 720);
  EXPECT_EQ(frame->timestamp, 123456u);
  EXPECT_TRUE(frame->keyframe);
}

TEST(VideoPayload, CodecNameLength) {
  // The length fits one byte, so 255 is the longest name, and 256 is refused as VideoFormat.
  EXPECT_TRUE(build_video_payload(1, 1, std::string(255, 'x'), {}));
  auto too_long = build_video_payload(1, 1, std::string(256, 'x'), {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), MediaError::Kind::VideoFormat);
}

TEST(VideoPayload, ParseCases) {
  struct Case {
    const char* name;
    Bytes plaintext;
    bool ok;
    std::string codec;
    Bytes data;
  };
  // Five header bytes are the minimum. The name must lie inside the input and be valid UTF-8, so a
  // cut sequence, an overlong encoding and an encoded surrogate are all refused.
  const Case cases[] = {
      {"header only, empty name", {0, 2, 0, 3, 0}, true, "", {}},
      {"name runs past the end", {0, 2, 0, 3, 1}, false, "", {}},
      {"four bytes", {0, 2, 0, 3}, false, "", {}},
      {"empty", {}, false, "", {}},
      {"name and data", {0, 2, 0, 3, 2, 'h', 'i', 9, 8}, true, "hi", {9, 8}},
      {"utf-8 name", {0, 2, 0, 3, 2, 0xC3, 0xA9}, true, "\xC3\xA9", {}},
      {"broken utf-8", {0, 2, 0, 3, 1, 0xC3}, false, "", {}},
      {"overlong utf-8", {0, 2, 0, 3, 2, 0xC0, 0xAF}, false, "", {}},
      {"surrogate", {0, 2, 0, 3, 3, 0xED, 0xA0, 0x80}, false, "", {}},
  };
  for (const Case& c : cases) {
    auto frame = parse_video_payload(c.plaintext, false, 7);
    ASSERT_EQ(frame.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(frame->codec, c.codec) << c.name;
      EXPECT_EQ(frame->data, c.data) << c.name;
      EXPECT_EQ(frame->width, 2) << c.name;
      EXPECT_EQ(frame->height, 3) << c.name;
    } else {
      EXPECT_EQ(frame.error().kind(), MediaError::Kind::VideoFormat) << c.name;
    }
  }
}

}  // namespace
}  // namespace zandrel::media
