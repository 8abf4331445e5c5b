/*
 * Checks the 16-bit and the 8-bit checksum in three independent ways: against fixed check values,
 * by the round trip of a frame that carries its own checksum, and against a Boost reference on
 * generated buffers. The short wrappers Crc16 and Crc8 feed the tests; the frame predicates play
 * the receiver, recomputing over the data and comparing with the trailing bytes. The 16-bit value
 * goes low byte first, the 8-bit one is the single last byte. No state is shared between the
 * tests.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testkit/RefCrc.h"
#include "link/CrcUnit.h"

namespace {

Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The count is narrowed to 16 bits, so 65535 bytes is the most a test may pass; 65536 would wrap
// to 0 and check the empty buffer.
std::uint16_t Crc16(const Bytes& b) { return CalcCrc16(b.data(), static_cast<std::uint16_t>(b.size())); }
std::uint8_t Crc8(const Bytes& b) { return CalcCrc8(b.data(), static_cast<std::uint16_t>(b.size())); }

struct CheckValue {
  const char* name;
  Bytes data;
  std::uint16_t crc16;
  std::uint8_t crc8;
};

class CrcCheckValues : public ::testing::TestWithParam<CheckValue> {};

TEST_P(CrcCheckValues, MatchPublishedValues) {
  const CheckValue& c = GetParam();
  EXPECT_EQ(Crc16(c.data), c.crc16);
  EXPECT_EQ(Crc8(c.data), c.crc8);
}

// The empty row pins what a count of 0 gives: 0xFFFF and 0xFF, not 0.
INSTANTIATE_TEST_SUITE_P(Crc, CrcCheckValues,
                         ::testing::Values(CheckValue{"ascii_123456789", Ascii("123456789"), 0x4B37, 0xF7},
                                           CheckValue{"empty", {}, 0xFFFF, 0xFF},
                                           CheckValue{"one_zero_byte", {0x00}, 0x40BF, 0xAC}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc16, ReadRequestTravelsWithItsCrcLowByteFirst) {
  const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  // Sent low byte first, 0x0A84 goes out as 0x84, 0x0A.
  EXPECT_EQ(Crc16(request), 0x0A84);
}

// A frame with its own CRC appended passes the receiver's check; any single flipped bit,
// in the data or in the CRC itself, fails it.
bool Crc16FrameOk(const Bytes& f) {
  // Sizes are unsigned: without this, f.size() - 2 would wrap for a shorter frame. Exactly two
  // bytes is an empty frame, right only as FF FF.
  if (f.size() < 2) return false;
  const std::uint16_t got = static_cast<std::uint16_t>(f[f.size() - 2] | (f[f.size() - 1] << 8));
  return CalcCrc16(f.data(), static_cast<std::uint16_t>(f.size() - 2)) == got;
}
bool Crc8FrameOk(const Bytes& f) {
  return !f.empty() && CalcCrc8(f.data(), static_cast<std::uint16_t>(f.size() - 1)) == f.back();
}

class CrcFrames : public ::testing::TestWithParam<Bytes> {};

TEST_P(CrcFrames, AppendedCrc16AcceptsAndEveryBitFlipRejects) {
  Bytes frame = GetParam();
  const std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  ASSERT_TRUE(Crc16FrameOk(frame));
  // The longest row, 40 bytes plus 2 of CRC, gives 42 * 8 = 336 damaged copies.
  for (std::size_t i = 0; i < frame.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = frame;
      bad[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(Crc16FrameOk(bad)) << "byte " << i << " bit " << bit;
    }
}

TEST_P(CrcFrames, AppendedCrc8AcceptsAndEveryBitFlipRejects) {
  Bytes frame = GetParam();
  frame.push_back(Crc8(frame));
  ASSERT_TRUE(Crc8FrameOk(frame));
  for (std::size_t i = 0; i < frame.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = frame;
      bad[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(Crc8FrameOk(bad)) << "byte " << i << " bit " << bit;
    }
}

INSTANTIATE_TEST_SUITE_P(Crc, CrcFrames,
                         ::testing::Values(Bytes{}, Bytes{0x00}, Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01},
                                           Bytes{0x01, 0x05, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0xDE, 0xAD,
                                                 0xBE, 0xEF},
                                           Bytes(40, 0xFF)));

// Against Boost.CRC on random buffers, lengths across the 255/256 boundary included.
TEST(Crc, AgreesWithBoostOnRandomBuffers) {
  // A fixed seed repeats the same buffers from run to run, so the number in a failure message can
  // be found again.
  std::mt19937 rng(20240611u);
  std::uniform_int_distribution<int> lenDist(0, 300), byteDist(0, 255);
  for (int n = 0; n < 4000; ++n) {
    Bytes b(static_cast<std::size_t>(lenDist(rng)));
    for (auto& x : b) x = static_cast<std::uint8_t>(byteDist(rng));
    ASSERT_EQ(Crc16(b), RefCrc16(b.data(), b.size())) << "buffer " << n << " length " << b.size();
    ASSERT_EQ(Crc8(b), RefCrc8(b.data(), b.size())) << "buffer " << n << " length " << b.size();
  }
}

// The largest bootloader frame and the largest count the interface takes.
TEST(Crc, AgreesWithBoostOnLongBuffers) {
  std::mt19937 rng(7u);
  for (std::size_t len : {std::size_t{8192}, std::size_t{65535}}) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(Crc16(b), RefCrc16(b.data(), b.size())) << len;
    EXPECT_EQ(Crc8(b), RefCrc8(b.data(), b.size())) << len;
  }
}

}  // namespace
