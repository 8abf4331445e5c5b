#pragma once
#include <cstdint>

// CRC-16/MODBUS, table-driven with the two published byte tables.
std::uint16_t CalcCrc16(const std::uint8_t* data, std::uint16_t len);
// CRC-8, polynomial 0x31, initial 0xFF, no reflection, no final XOR.
std::uint8_t CalcCrc8(const std::uint8_t* data, std::uint16_t len);
