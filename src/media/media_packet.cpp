/*
 * Parses relay datagrams into the MediaPacket variant and writes them back out. The first byte
 * holds a 2-bit version in its top bits and a 6-bit type from 1 to 8 in its low bits. The fields
 * that follow are big-endian at fixed offsets for each type, and audio and video keep their
 * trailing payload as a view into the parsed bytes. Parsing checks size, version, type and minimum
 * length before it reads any field, and encoding uses std::visit to pick the writer for each
 * variant alternative.
 */
#include "media/media_packet.h"

#include <algorithm>

#include "common/byte_order.h"

namespace zandrel::media {
namespace {

// Smallest datagram of each type, indexed by type number (index 0 unused).
constexpr std::array<std::size_t, 9> kMinLength{0, 17, 5, 12, 13, 13, 1, 19, 6};

constexpr std::uint8_t kVersion = 1;

}  // namespace

std::string WireError::display() const {
  switch (kind_) {
    case Kind::Empty:
      return "leeres Datagramm";
    case Kind::Version:
      return "Version " + std::to_string(value_) + " wird nicht unterstützt";
    case Kind::UnknownType:
      return "unbekannter Pakettyp " + std::to_string(value_);
    case Kind::Truncated:
      return "Paket zu kurz";
    case Kind::TooLarge:
      return "Paket zu lang";
  }
  return {};
}

std::string WireError::debug() const {
  switch (kind_) {
    case Kind::Empty:
      return "Empty";
    case Kind::Version:
      return "Version(" + std::to_string(value_) + ")";
    case Kind::UnknownType:
      return "UnknownType(" + std::to_string(value_) + ")";
    case Kind::Truncated:
      return "Truncated";
    case Kind::TooLarge:
      return "TooLarge";
  }
  return {};
}

std::expected<MediaPacket, WireError> parse_media_packet(std::span<const std::uint8_t> bytes) {
  // Size is checked before emptiness, so a datagram over MAX_DATAGRAM (1200 bytes) is TooLarge
  // whatever its first byte holds.
  if (bytes.size() > MAX_DATAGRAM) return std::unexpected(WireError::too_large());
  if (bytes.empty()) return std::unexpected(WireError::empty());
  const std::uint8_t* p = bytes.data();
  // For example, byte 0x43 gives version 0x43 >> 6 = 1 and type 0x43 & 0x3F = 3, which is an audio
  // frame.
  const auto version = static_cast<std::uint8_t>(p[0] >> 6);
  if (version != kVersion) return std::unexpected(WireError::version(version));
  const auto type = static_cast<std::uint8_t>(p[0] & 0x3F);
  if (type < 1 || type > 8) return std::unexpected(WireError::unknown_type(type));
  // After this check every fixed field read below lies inside bytes. An audio frame needs 12
  // header bytes, so 11 bytes give Truncated while exactly 12 parse with an empty payload.
  if (bytes.size() < kMinLength[type]) return std::unexpected(WireError::truncated());

  switch (type) {
    case 1: {
      Hello hello;
      // The ticket is the 16 bytes after the type byte, and kMinLength[1] = 17 covers them.
      std::copy_n(p + 1, hello.ticket.size(), hello.ticket.begin());
      return hello;
    }
    case 2:
      return Accept{load_be32(p + 1)};
    case 3:
      // Audio layout: sender at 1, sequence at 5, timestamp at 7, flags at 11, and the payload
      // from 12 to the end.
      return AudioFrame{load_be32(p + 1), load_be16(p + 5), load_be32(p + 7), p[11],
                        bytes.subspan(12)};
    case 4:
      return Keepalive{load_be32(p + 1), load_be64(p + 5)};
    case 5:
      return KeepaliveReply{load_be32(p + 1), load_be64(p + 5)};
    case 6:
      return Bye{};
    case 7:
      // Video layout: sender at 1, stream at 5, frame id at 6, timestamp at 10, flags at 14,
      // fragment index at 15, fragment count at 17, and the payload from 19.
      return VideoFragment{load_be32(p + 1), p[5],           load_be32(p + 6),
                           load_be32(p + 10), p[14],         load_be16(p + 15),
                           load_be16(p + 17), bytes.subspan(19)};
    // Only type 8 reaches this case, because the range check above rejected every other type.
    default:
      return RequestKeyframe{load_be32(p + 1), p[5]};
  }
}

namespace {

// Visitor that fills out with one datagram. Each writer sets byte 0 to version 1 in the top bits
// plus the type number, giving 0x41 through 0x48 for types 1 through 8.
struct Encoder {
  std::vector<std::uint8_t> out;

  void keepalive_fields(std::uint32_t value32, std::uint64_t value64) {
    store_be32(out.data() + 1, value32);
    store_be64(out.data() + 5, value64);
  }

  void operator()(const Hello& h) {
    // assign fills all 17 bytes with 0x41, so byte 0 is already the type byte, and the ticket then
    // overwrites bytes 1 to 16.
    out.assign(17, 0x41);
    std::copy(h.ticket.begin(), h.ticket.end(), out.begin() + 1);
  }
  void operator()(const Accept& a) {
    out.assign(5, 0x42);
    store_be32(out.data() + 1, a.participant);
  }
  void operator()(const AudioFrame& f) {
    // resize is enough here because every byte of the buffer is written below.
    out.resize(12 + f.payload.size());
    std::uint8_t* p = out.data();
    p[0] = 0x43;
    store_be32(p + 1, f.sender);
    store_be16(p + 5, f.sequence);
    store_be32(p + 7, f.timestamp);
    p[11] = f.flags;
    std::copy(f.payload.begin(), f.payload.end(), p + 12);
  }
  void operator()(const Keepalive& k) {
    out.assign(13, 0x44);
    keepalive_fields(k.value32, k.value64);
  }
  void operator()(const KeepaliveReply& k) {
    out.assign(13, 0x45);
    keepalive_fields(k.value32, k.value64);
  }
  void operator()(const Bye&) { out.assign(1, 0x46); }
  void operator()(const VideoFragment& f) {
    out.resize(19 + f.payload.size());
    std::uint8_t* p = out.data();
    p[0] = 0x47;
    store_be32(p + 1, f.sender);
    p[5] = f.stream;
    store_be32(p + 6, f.frame_id);
    store_be32(p + 10, f.timestamp);
    p[14] = f.flags;
    store_be16(p + 15, f.fragment_index);
    store_be16(p + 17, f.fragment_count);
    std::copy(f.payload.begin(), f.payload.end(), p + 19);
  }
  void operator()(const RequestKeyframe& r) {
    out.assign(6, 0x48);
    store_be32(out.data() + 1, r.participant);
    out[5] = r.stream;
  }
};

}  // namespace

std::vector<std::uint8_t> encode_media_packet(const MediaPacket& packet) {
  Encoder encoder;
  std::visit(encoder, packet);
  // Moving the member out hands the buffer to the caller without copying its bytes.
  return std::move(encoder.out);
}

}  // namespace zandrel::media
