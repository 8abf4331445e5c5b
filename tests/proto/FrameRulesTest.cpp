// What a reply was, judged from its bytes by the frame rules, in the trace's words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/FrameRulesUnit.h"
#include "testkit/RefCrc.h"

namespace {

// Each row gives ClassifyReply a result, a request and a reply, and compares the wording. The
// request matters as much as the reply, since the expected address, command and length follow from
// it.
TEST(ReplyVerdict, FromTheBytes) {
  // Modbus: read one register at address 5, and the bootloader's read-identifier at 5.
  const std::vector<std::uint8_t> mb = {0x05, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0x8E};
  const auto crc16 = WithCrc16;
  const auto crc8 = WithCrc8;
  const std::vector<std::uint8_t> bl = crc8({0x05, 0xFD});
  // Byte count 2, then the register high byte first: 06 00 is 0x0600. The bootloader reply below
  // carries the same value as 00 06.
  const auto good = crc16({0x05, 0x03, 0x02, 0x06, 0x00});
  auto badCrc = good;
  badCrc.back() ^= 0xFF;
  auto mixed = crc16({0x05, 0x42, 0x00});
  // A whole reply to command 0x42 with the good reply right behind it, as if both had been
  // collected as one.
  mixed.insert(mixed.end(), good.begin(), good.end());
  struct Case {
    const char* name;
    eProtoResult result;
    std::vector<std::uint8_t> request, reply;
    std::string words;
  };
  // An empty reply is told apart by the result alone: ProtoTimeout reads "timeout", ProtoFail
  // "port error". Function 0x83 is 0x03 with the top bit set, so its next byte is the exception
  // code, here 2.
  const std::vector<Case> cases = {
      {"ok", ProtoOk, mb, good, "ok"},
      {"timeout", ProtoTimeout, mb, {}, "timeout"},
      {"port error", ProtoFail, mb, {}, "port error"},
      {"bad checksum", ProtoFail, mb, badCrc, "bad checksum"},
      {"exception", ProtoFail, mb, crc16({0x05, 0x83, 0x02}), "exception 2"},
      {"another address", ProtoFail, mb, crc16({0x09, 0x03, 0x02, 0x06, 0x00}), "another address 9"},
      {"late reply", ProtoFail, mb, crc16({0x05, 0x42, 0x00}), "late reply (to command 0x42)"},
      {"mixed", ProtoFail, mb, mixed, "late reply mixed in"},
      {"short", ProtoFail, mb, {0x05, 0x03, 0x02}, "wrong length"},
      // Whole and valid, but longer than the reply to this request: two registers for one.
      {"long", ProtoFail, mb, crc16({0x05, 0x03, 0x04, 0x06, 0x00, 0x00, 0x15}), "wrong length"},
      {"noise", ProtoFail, mb, {0xFF, 0x00, 0x7E, 0x13, 0xC4, 0x55}, "noise"},
      {"bootloader ok", ProtoOk, bl, crc8({0x05, 0xFD, 0x00, 0x06}), "ok"},
      {"bootloader bad checksum", ProtoFail, bl, {0x05, 0xFD, 0x00, 0x06, 0x00}, "bad checksum"},
      {"bootloader long", ProtoFail, bl, crc8({0x05, 0xFD, 0x00, 0x06, 0x00}), "wrong length"},
      {"page refused", ProtoFail, crc8({0x05, 0x05, 0, 0, 0, 0, 1, 0, 0xAA}), crc8({0x05, 0x05, 0x01}),
       "refused, status 1"},
  };
  for (const Case& c : cases) {
    const sReplyVerdict v = ClassifyReply(c.result, c.request.data(), static_cast<std::uint16_t>(c.request.size()),
                                          c.reply.data(), static_cast<std::uint16_t>(c.reply.size()));
    // The name identifies the row, as a failed EXPECT lets the loop go on.
    EXPECT_EQ(VerdictWords(v), c.words) << c.name;
  }
}

}  // namespace
