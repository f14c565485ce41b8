#include "media/media_packet.h"

namespace zandrel::media {

std::string WireError::display() const { return {}; }
std::string WireError::debug() const { return {}; }

std::expected<MediaPacket, WireError> parse_media_packet(std::span<const std::uint8_t>) {
  return std::unexpected(WireError::empty());
}

std::vector<std::uint8_t> encode_media_packet(const MediaPacket&) { return {}; }

}  // namespace zandrel::media
