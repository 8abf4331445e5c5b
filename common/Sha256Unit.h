#pragma once
// SHA-256 (FIPS 180-4): fingerprints of firmware images and of a sensor's flash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CSha256 {
public:
  CSha256();
  void Update(const std::uint8_t* data, std::size_t len);
  std::array<std::uint8_t, 32> Final();

private:
  void Block(const std::uint8_t* p);
  std::uint32_t h_[8];
  std::uint8_t buf_[64];
  std::size_t bufLen_ = 0;
  std::uint64_t total_ = 0;
};

// Lower-case hex digest of the bytes.
std::string Sha256Hex(const std::uint8_t* data, std::size_t len);
