// The check after a load that reached its sensor only through the standard address or a
// bootloader: does the address itself now answer, from its application, with the image's type?
#include <gtest/gtest.h>

#include "testkit/RecordingLog.h"
#include "testkit/SimFixture.h"
#include "workers/AddressCheckUnit.h"

namespace {

// One bus, and what the check of address 4 for type 0x0600 must report on it. In the rows, status
// 2 covers both a wrong type and silence; answered tells the two apart.
struct CheckCase {
  const char* name;
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
  std::vector<seedsim::SensorConfig> sensors;
  int status;
  bool answered;
  std::uint16_t answeredType;  // when answered
};

class AddressCheck : public SimBusTest, public ::testing::WithParamInterface<CheckCase> {};

// Matches a Modbus read of one register starting at register 0. The length of 8 includes the two
// checksum bytes, which are not compared.
bool IsRegisterRead(const std::vector<std::uint8_t>& b, std::uint8_t address) {
  return b.size() == 8 && b[0] == address && b[1] == 0x03 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 1;
}

TEST_P(AddressCheck, OnlyTheImagesTypeAtTheAddressItselfPasses) {
  const auto& c = GetParam();
  StartBus(c.sensors);
  auto params = Params(250000);
  RecordingLog log;
  TProtoAddressCheckThread check;
  check.StartJob(&params, 4, 0x0600, &log);
  check.WaitFor();
  EXPECT_EQ(check.Status, c.status);
  EXPECT_EQ(check.Progress, 100);
  EXPECT_EQ(check.Answered, c.answered);
  // In the rows where nobody answers, the type field is just filler, so it is not compared.
  if (c.answered) {
    EXPECT_EQ(check.AnsweredDevId, c.answeredType);
  }
  // It only ever reads the identifier register of the address, by the given and the
  // standard settings in turn.
  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().baud, 250000);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_TRUE(IsRegisterRead(requests[i].bytes, 4)) << i;
    // Request 0 goes at 250000, request 1 at the standard speed, request 2 at 250000 again, and so
    // on.
    EXPECT_EQ(requests[i].baud, i % 2 == 0 ? 250000 : sProtoSettings.StdBaudRate) << i;
  }
  // The loop above would also accept a single request, so silence needs this extra check that both
  // settings were used.
  if (!c.answered) {
    EXPECT_GE(requests.size(), 2u) << "the standard settings were never tried";
  }
}

// Moves just the application's speed, so the request at 250000 stays unanswered and the answer has
// to come from the second one.
seedsim::SensorConfig AtStandardSettings(std::uint8_t address, std::uint16_t type) {
  auto s = QuickSensor(address, type);
  s.app.baud = 19200;
  return s;
}

// Such a sensor must count as not answering, because the check sends register reads and not
// bootloader requests.
seedsim::SensorConfig InItsBootloader(std::uint8_t address) {
  auto s = QuickSensor(address);
  s.startInBootloader = true;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressCheck,
    ::testing::Values(CheckCase{"TheImagesType", {QuickSensor(4, 0x0600)}, 0, true, 0x0600},
                      CheckCase{"AnotherType", {QuickSensor(4, 0x0700)}, 2, true, 0x0700},
                      CheckCase{"TheImagesTypeByTheStandardSettings", {AtStandardSettings(4, 0x0600)}, 0, true, 0x0600},
                      CheckCase{"AnotherTypeByTheStandardSettings", {AtStandardSettings(4, 0x0700)}, 2, true, 0x0700},
                      CheckCase{"OnlyAnotherAddressAnswers", {QuickSensor(1, 0x0600)}, 2, false, 0},
                      CheckCase{"StillInItsBootloader", {InItsBootloader(4)}, 2, false, 0},
                      CheckCase{"Nobody", {}, 2, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
