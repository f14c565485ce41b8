/*
 * Checks the media datagram parser and writer. The parser refuses input in a fixed order: empty,
 * too long, bad version, unknown type, then too short. It reads big-endian fields and returns
 * payloads as views into the input. The writer produces the exact bytes the parser reads, and the
 * round-trip and random tests hold the two together.
 */
#include "media/media_packet.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zandrel::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds `size` bytes of 0xAB with `first` as the first byte; a zero size yields an empty
// datagram.
Bytes datagram(std::uint8_t first, std::size_t size) {
  Bytes d(size, 0xAB);
  if (size > 0) d[0] = first;
  return d;
}

TEST(ParseMediaPacket, RefusesInTheSpecifiedOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    WireError error;
    const char* display;
  };
  // The header byte holds the version in its top two bits and the type in its low six. So 'A'
  // (0x41) to 'H' (0x48) are version 1 types 1 to 8, and 0x81 reads as version 2. Each truncated
  // case is one byte short of its type's minimum.
  const std::vector<Case> cases = {
      {"empty", {}, WireError::empty(), "leeres Datagramm"},
      {"1201 bytes of a complete Bye", datagram('F', 1201), WireError::too_large(),
       "Paket zu lang"},
      // Length is tested before the version.
      {"1201 bytes, bad version", datagram(0x01, 1201), WireError::too_large(), "Paket zu lang"},
      {"version 0", {0x01}, WireError::version(0), "Version 0 wird nicht unterstützt"},
      {"version 2", {0x81, 0, 0, 0, 0}, WireError::version(2), "Version 2 wird nicht unterstützt"},
      {"version 3", {0xC1}, WireError::version(3), "Version 3 wird nicht unterstützt"},
      {"type 0", {0x40}, WireError::unknown_type(0), "unbekannter Pakettyp 0"},
      {"type 9", {0x49}, WireError::unknown_type(9), "unbekannter Pakettyp 9"},
      {"type 63", {0x7F}, WireError::unknown_type(63), "unbekannter Pakettyp 63"},
      {"1-byte Accept", {'B'}, WireError::truncated(), "Paket zu kurz"},
      {"16-byte Hello", datagram('A', 16), WireError::truncated(), "Paket zu kurz"},
      {"11-byte AudioFrame", datagram('C', 11), WireError::truncated(), "Paket zu kurz"},
      {"12-byte Keepalive", datagram('D', 12), WireError::truncated(), "Paket zu kurz"},
      {"12-byte KeepaliveReply", datagram('E', 12), WireError::truncated(), "Paket zu kurz"},
      {"18-byte VideoFragment", datagram('G', 18), WireError::truncated(), "Paket zu kurz"},
      {"5-byte RequestKeyframe", datagram('H', 5), WireError::truncated(), "Paket zu kurz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_media_packet(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

TEST(WireError, DebugNamesTheVariantWithItsNumber) {
  EXPECT_EQ(WireError::empty().debug(), "Empty");
  EXPECT_EQ(WireError::version(3).debug(), "Version(3)");
  EXPECT_EQ(WireError::unknown_type(9).debug(), "UnknownType(9)");
  EXPECT_EQ(WireError::truncated().debug(), "Truncated");
  EXPECT_EQ(WireError::too_large().debug(), "TooLarge");
}

TEST(ParseMediaPacket, AudioFrameAtBothLengthLimits) {
  Bytes d = datagram('C', MAX_DATAGRAM);
  // The 12-byte header is the type byte, a 4-byte sender, a 2-byte sequence, a 4-byte timestamp
  // and a flags byte. The other 1200 - 12 = 1188 bytes of the MAX_DATAGRAM buffer are payload.
  const Bytes header{'C', 0x01, 0x02, 0x03, 0x04, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  std::copy(header.begin(), header.end(), d.begin());
  const auto parsed = parse_media_packet(d);
  ASSERT_TRUE(parsed.has_value());
  const auto& frame = std::get<AudioFrame>(*parsed);
  EXPECT_EQ(frame.sender, 0x01020304u);
  EXPECT_EQ(frame.sequence, 0xBEEF);
  EXPECT_EQ(frame.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(frame.flags, 1);
  EXPECT_EQ(frame.payload.size(), 1188u);
  // The payload is a view into the datagram, not a copy.
  EXPECT_EQ(frame.payload.data(), d.data() + 12);

  // Exactly the 12 header bytes is the shortest valid AudioFrame and gives an empty payload.
  const auto empty = parse_media_packet(std::span(d).first(12));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::get<AudioFrame>(*empty).payload.empty());
}

TEST(ParseMediaPacket, VideoFragmentFieldsAndEmptyPayload) {
  // The 19 bytes decode as follows: sender 0,0,0,9 = 9, stream 2, frame_id 0,0,1,0 = 256,
  // timestamp 0,1,0x5F,0x90 = 90000, flags 1, fragment_index 0,3 and fragment_count 0,4. No
  // payload is left.
  const Bytes d{'G', 0, 0, 0, 9, 2, 0, 0, 1, 0, 0, 1, 0x5F, 0x90, 1, 0, 3, 0, 4};
  const auto parsed = parse_media_packet(d);
  ASSERT_TRUE(parsed.has_value());
  const auto& f = std::get<VideoFragment>(*parsed);
  EXPECT_EQ(f.sender, 9u);
  EXPECT_EQ(f.stream, 2);
  EXPECT_EQ(f.frame_id, 256u);
  EXPECT_EQ(f.timestamp, 90000u);
  EXPECT_EQ(f.flags, 1);
  EXPECT_EQ(f.fragment_index, 3);
  EXPECT_EQ(f.fragment_count, 4);
  EXPECT_TRUE(f.payload.empty());
}

TEST(ParseMediaPacket, FixedLengthTypesIgnoreTrailingBytes) {
  // Accept reads only its first 5 bytes, so the 25 filler bytes are ignored, and 0,0,1,2 gives
  // 258.
  Bytes accept = datagram('B', 30);
  accept[1] = 0;
  accept[2] = 0;
  accept[3] = 1;
  accept[4] = 2;
  const auto a = parse_media_packet(accept);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::get<Accept>(*a).participant, 258u);

  const auto bye = parse_media_packet(Bytes{'F'});
  ASSERT_TRUE(bye.has_value());
  EXPECT_TRUE(std::holds_alternative<Bye>(*bye));

  // RequestKeyframe reads only 6 bytes, so the 0xAB filler becomes the participant and the stream,
  // and a full MAX_DATAGRAM buffer is accepted.
  const auto kf = parse_media_packet(datagram('H', MAX_DATAGRAM));
  ASSERT_TRUE(kf.has_value());
  EXPECT_EQ(std::get<RequestKeyframe>(*kf).participant, 0xABABABABu);
  EXPECT_EQ(std::get<RequestKeyframe>(*kf).stream, 0xAB);
}

TEST(EncodeMediaPacket, WritesTheExactBytes) {
  EXPECT_EQ(encode_media_packet(Accept{258}), (Bytes{0x42, 0, 0, 1, 2}));
  Bytes keepalive(13, 0);
  keepalive[0] = 0x44;
  EXPECT_EQ(encode_media_packet(Keepalive{}), keepalive);
  EXPECT_EQ(encode_media_packet(Bye{}), Bytes{0x46});
  EXPECT_EQ(encode_media_packet(RequestKeyframe{0x01020304, 2}), (Bytes{0x48, 1, 2, 3, 4, 2}));
  EXPECT_EQ(encode_media_packet(KeepaliveReply{1, 0x0102030405060708}),
            (Bytes{0x45, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  Hello hello;
  for (std::size_t i = 0; i < 16; ++i) hello.ticket[i] = static_cast<std::uint8_t>(i + 1);
  const Bytes h = encode_media_packet(hello);
  ASSERT_EQ(h.size(), 17u);
  EXPECT_EQ(h[0], 0x41);
  // The 16 ticket bytes follow the type byte, so the last one, value 16, sits at index 16.
  EXPECT_EQ(h[16], 16);
}

TEST(EncodeMediaPacket, RoundTripsEveryType) {
  const Bytes payload{9, 8, 7, 6, 5};
  Hello hello;
  hello.ticket.fill(0x5A);
  // Values sit at the edges of each field's range, and one AudioFrame has an empty payload.
  const std::vector<MediaPacket> packets = {
      hello,
      Accept{0xFFFFFFFF},
      AudioFrame{7, 65535, 0xFFFFFF00, 1, payload},
      AudioFrame{7, 1, 960, 0, {}},
      Keepalive{1, 0xFFFFFFFFFFFFFFFF},
      KeepaliveReply{0xFFFFFFFF, 2},
      Bye{},
      VideoFragment{3, 1, 0xFFFFFFFF, 123456, 1, 65534, 65535, payload},
      RequestKeyframe{42, 2},
  };
  for (const auto& packet : packets) {
    SCOPED_TRACE(packet.index());
    const Bytes wire = encode_media_packet(packet);
    const auto parsed = parse_media_packet(wire);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->index(), packet.index());
    // Re-encoding the parsed packet must give the same bytes. The two payload-carrying types are
    // also compared field by field below.
    EXPECT_EQ(encode_media_packet(*parsed), wire);
    if (const auto* f = std::get_if<AudioFrame>(&packet)) {
      const auto& back = std::get<AudioFrame>(*parsed);
      EXPECT_EQ(back.sender, f->sender);
      EXPECT_EQ(back.sequence, f->sequence);
      EXPECT_EQ(back.timestamp, f->timestamp);
      EXPECT_EQ(back.flags, f->flags);
      EXPECT_TRUE(std::ranges::equal(back.payload, f->payload));
    }
    if (const auto* f = std::get_if<VideoFragment>(&packet)) {
      const auto& back = std::get<VideoFragment>(*parsed);
      EXPECT_EQ(back.sender, f->sender);
      EXPECT_EQ(back.stream, f->stream);
      EXPECT_EQ(back.frame_id, f->frame_id);
      EXPECT_EQ(back.timestamp, f->timestamp);
      EXPECT_EQ(back.flags, f->flags);
      EXPECT_EQ(back.fragment_index, f->fragment_index);
      EXPECT_EQ(back.fragment_count, f->fragment_count);
      EXPECT_TRUE(std::ranges::equal(back.payload, f->payload));
    }
  }
}

// Random datagrams, each in a buffer of exactly its own length so that the sanitizer build
// catches any read past the end. Every outcome must be consistent with the header byte.
TEST(ParseMediaPacket, RandomDatagramsStayInBounds) {
  // Minimum datagram length for each type, indexed by type number; entry 0 is unused because type
  // 0 is always refused.
  constexpr std::array<std::size_t, 9> min_length{0, 17, 5, 12, 13, 13, 1, 19, 6};
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, MAX_DATAGRAM + 4);
  for (int round = 0; round < 20000; ++round) {
    // Every fourth round draws any length up to 4 bytes past the limit. The rest stay under 40
    // bytes, around the minimum lengths where truncation is decided.
    const std::size_t size = round % 4 == 0 ? length(rng) : length(rng) % 40;
    auto buffer = std::make_unique<std::uint8_t[]>(size);
    for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(byte(rng));
    // Bias half the datagrams towards version 1 so the field readers run.
    if (size > 0 && round % 2 == 0) buffer[0] = static_cast<std::uint8_t>(0x40 | (buffer[0] % 10));
    const std::span<const std::uint8_t> bytes(buffer.get(), size);
    const auto parsed = parse_media_packet(bytes);
    const int type = size > 0 ? (bytes[0] & 0x3F) : 0;
    // Recomputes the parser's verdict from the same rules the refusal table checks.
    const bool valid = size > 0 && size <= MAX_DATAGRAM && (bytes[0] >> 6) == 1 && type >= 1 &&
                       type <= 8 && size >= min_length[static_cast<std::size_t>(type)];
    ASSERT_EQ(parsed.has_value(), valid) << "size " << size;
    if (!valid) continue;
    // Variant alternatives follow type numbers, so index 0 is type 1.
    ASSERT_EQ(parsed->index() + 1, static_cast<std::size_t>(type));
    const Bytes wire = encode_media_packet(*parsed);
    // The writer reproduces the datagram up to the end of the fields it parsed.
    ASSERT_LE(wire.size(), size);
    ASSERT_TRUE(std::equal(wire.begin(), wire.end(), bytes.begin()));
    // AudioFrame (3) and VideoFragment (7) take the rest of the datagram as payload, so their
    // encoding covers every byte. The other types drop trailing bytes.
    if (type == 3 || type == 7) {
      ASSERT_EQ(wire.size(), size);
    }
  }
}

}  // namespace
}  // namespace zandrel::media
