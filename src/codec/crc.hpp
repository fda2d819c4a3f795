// CRC-8 and CRC-16: most significant bit first, no reflection, no final XOR.
#pragma once

#include <cstdint>
#include <span>

namespace nucore {

// General forms with caller-chosen polynomial (without its top bit) and
// initial value; bitwise, eight shift-and-XOR steps per byte.
[[nodiscard]] uint8_t crc8_bitwise(std::span<const uint8_t> data, uint8_t poly,
                                   uint8_t init) noexcept;
[[nodiscard]] uint16_t crc16_bitwise(std::span<const uint8_t> data, uint16_t poly,
                                     uint16_t init) noexcept;

// The fixed checksums of a packet: CRC-8 (0x07, init 0x00) over the body,
// CRC-16 (0x1021, init 0xFFFF) over everything before the CRC-16 field.
// Computed without a lookup table: sixteen bytes at a time by carry-less
// multiplication where the processor has it, otherwise the bytewise forms
// below; always equal to the bitwise forms with those parameters.
[[nodiscard]] uint8_t packet_crc8(std::span<const uint8_t> body) noexcept;
[[nodiscard]] uint16_t packet_crc16(std::span<const uint8_t> bytes) noexcept;

// The same checksums a byte at a time in closed shift-and-XOR form: what
// processors without carry-less multiplication use.
[[nodiscard]] uint8_t packet_crc8_bytewise(std::span<const uint8_t> body) noexcept;
[[nodiscard]] uint16_t packet_crc16_bytewise(std::span<const uint8_t> bytes) noexcept;

}  // namespace nucore
