#pragma once
// The datagram format exchanged with the media relay.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zandrel::media {

inline constexpr std::size_t MAX_DATAGRAM = 1200;

struct Hello {
  std::array<std::uint8_t, 16> ticket{};
};
struct Accept {
  std::uint32_t participant = 0;
};
struct AudioFrame {
  std::uint32_t sender = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> payload;  // view into the datagram
};
struct Keepalive {
  std::uint32_t value32 = 0;
  std::uint64_t value64 = 0;
};
struct KeepaliveReply {
  std::uint32_t value32 = 0;
  std::uint64_t value64 = 0;
};
struct Bye {};
struct VideoFragment {
  std::uint32_t sender = 0;
  std::uint8_t stream = 0;
  std::uint32_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t flags = 0;
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  std::span<const std::uint8_t> payload;  // view into the datagram
};
struct RequestKeyframe {
  std::uint32_t participant = 0;
  std::uint8_t stream = 0;
};

// Variants in packet-type order: index + 1 is the type number.
using MediaPacket = std::variant<Hello, Accept, AudioFrame, Keepalive, KeepaliveReply, Bye,
                                 VideoFragment, RequestKeyframe>;

class WireError {
 public:
  enum class Kind : std::uint8_t { Empty, Version, UnknownType, Truncated, TooLarge };

  static WireError empty() { return WireError(Kind::Empty, 0); }
  static WireError version(std::uint8_t v) { return WireError(Kind::Version, v); }
  static WireError unknown_type(std::uint8_t t) { return WireError(Kind::UnknownType, t); }
  static WireError truncated() { return WireError(Kind::Truncated, 0); }
  static WireError too_large() { return WireError(Kind::TooLarge, 0); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint8_t value() const { return value_; }
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  WireError(Kind kind, std::uint8_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint8_t value_;
};

// Parses one datagram; the payload views of the result borrow from `bytes`.
[[nodiscard]] std::expected<MediaPacket, WireError> parse_media_packet(
    std::span<const std::uint8_t> bytes);

// Writes a packet into a new buffer. Does not enforce MAX_DATAGRAM.
[[nodiscard]] std::vector<std::uint8_t> encode_media_packet(const MediaPacket& packet);

}  // namespace zandrel::media
