// The Redis Cluster hash slot of a key (CRC-16 and hash tags).
#pragma once

#include <cstdint>
#include <string_view>

namespace registry {

/// The number of hash slots a Redis Cluster divides its keys into.
inline constexpr std::uint16_t kClusterSlots = 16384;

/// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection).
std::uint16_t crc16(std::string_view bytes);

/// The cluster slot of `key`: the CRC-16 of the key, or of the text between its
/// first '{' and the first '}' after it when that text is not empty, modulo 16384.
std::uint16_t hashSlot(std::string_view key);

}  // namespace registry
