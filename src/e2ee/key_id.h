#pragma once
// The SFrame key id of a media frame: context id, sender leaf index and the low 4 bits of
// the MLS epoch, packed as (context << 16) | (leaf << 4) | (epoch & 0xF).

#include <cstdint>

namespace zandrel::e2ee {

inline constexpr std::uint64_t MAX_LEAF_INDEX = 0xFFF;
// Receivers accept no larger key id: context ids 0 to 7.
inline constexpr std::uint64_t MAX_KEY_ID = 0x7FFFF;
// Above this a context id would lose bits in the key id and share another context's key.
inline constexpr std::uint64_t MAX_CONTEXT_ID = UINT64_MAX >> 16;

[[nodiscard]] constexpr std::uint64_t make_key_id(std::uint64_t context_id, std::uint32_t leaf_index,
                                                  std::uint64_t epoch) {
  return (context_id << 16) | (std::uint64_t{leaf_index} << 4) | (epoch & 0xF);
}
[[nodiscard]] constexpr std::uint64_t key_id_epoch_bits(std::uint64_t key_id) { return key_id & 0xF; }
[[nodiscard]] constexpr std::uint32_t key_id_leaf_index(std::uint64_t key_id) {
  return static_cast<std::uint32_t>((key_id >> 4) & MAX_LEAF_INDEX);
}
[[nodiscard]] constexpr std::uint64_t key_id_context(std::uint64_t key_id) { return key_id >> 16; }

}  // namespace zandrel::e2ee
