// The bus census over a virtual bus: what it logs and the records it leaves.
#include <gtest/gtest.h>

#include <map>

#include "run/CensusUnit.h"
#include "run/RunSessionUnit.h"
#include "testkit/RecordsFixture.h"
#include "testkit/RefCrc.h"

namespace {

using namespace records;

TEST_F(Records, CensusOfTheExampleBus) {
  StartBus(ExampleBus());
  UseBus();
  const sCensusOutcome out = RunBusCensus(view_, 1, 3, 0, timing_, Bus());
  EXPECT_FALSE(out.PortFailed);
  EXPECT_FALSE(out.Cancelled);
  EXPECT_EQ(out.Found, 2);
  EXPECT_EQ(out.Matching, 1);
  EXPECT_EQ(out.OtherType, 1);
  EXPECT_EQ(out.InBootloader, 0);
  EXPECT_EQ(out.Silent, 1);
  EXPECT_FALSE(out.AllAnswered());
  EXPECT_TRUE(Logged("Датчик № 1"));
  EXPECT_TRUE(Logged(" Тип 0x0600, подходит. Ответило ПО датчика по заданному адресу 1, 250000 бод, нечёт, стоп-бит 1."))
      << view_.log.text();
  EXPECT_TRUE(Logged(" Тип 0x0700, другой тип. Ответило ПО датчика по заданному адресу 2, 250000 бод, нечёт, стоп-бит 1."));
  EXPECT_TRUE(Logged(" Нет ответа."));
  for (const char* line : {"  Найдено: 2 (1, 2)", "  Подходят: 1 (1)", "  Другой тип: 1 (2)", "  В загрузчике: 0",
                           "  Отвечает с ошибками: 0", "  Нет ответа: 1 (3)"})
    EXPECT_TRUE(Logged(line)) << line << "\n" << view_.log.text();
  EXPECT_EQ(Bodies().front(), "---------- Опрос шины ----------");
  EXPECT_EQ(Bodies().back(), "---------- Конец опроса -----------\n");
  // Nothing was loaded, and the controls are back as before.
  EXPECT_EQ(bus_.Report(1).bootEntries, 0);
  EXPECT_TRUE(view_.inputsEnabled);
  EXPECT_FALSE(view_.progressVisible);
  EXPECT_FALSE(view_.cancelVisible);

  EXPECT_EQ(RowsWithoutSeconds(RecordsCsv(out.Records)),
            (std::vector<std::string>{
                "address,outcome,device_type,answered_by,answer_address,link,matches_image,reason,load_address,load_link",
                "1,found,0x0600,application,1,250000 odd 1,yes,,,",
                "2,found,0x0700,application,2,250000 odd 1,no,,,",
                "3,none,,,,,,Нет ответа.,,",
            }));
}

// A bootloader heard at the standard address while another address is asked is one sensor there,
// whose own address nobody knows: it is named once, and no address of the range counts as found.
TEST_F(Records, CensusNamesABootloaderAtTheStandardAddressOnceAndAtNoAddress) {
  auto stuck = Sensor(6);
  stuck.startInBootloader = true;
  stuck.bootAddress = seedsim::BootAddress::Both;
  stuck.boot.baud = 19200;
  StartBus({stuck});
  UseBus();
  const sCensusOutcome out = RunBusCensus(view_, 2, 3, 1, timing_, Bus());
  EXPECT_EQ(out.Found, 0);
  EXPECT_EQ(out.InBootloader, 0);
  EXPECT_EQ(out.Silent, 2);
  EXPECT_FALSE(out.AllAnswered());
  ASSERT_TRUE(out.StdBootloader);
  EXPECT_EQ(out.StdBootloaderAnswer.AnswerAddress, 1);
  EXPECT_EQ(out.StdBootloaderAnswer.BaudRate, 19200);
  ASSERT_EQ(out.Records.size(), 2u);
  for (const auto& r : out.Records) EXPECT_EQ(r.Outcome, eAddrOutcome::None) << r.Address;
  for (const char* line : {"  Найдено: 0", "  В загрузчике: 0", "  Нет ответа: 2 (2, 3)",
                           "  По стандартному адресу 1 отвечает загрузчик: тип 0x0600, подходит, 19200 бод, нечёт, "
                           "стоп-бит 1"})
    EXPECT_TRUE(Logged(line)) << line << "\n" << view_.log.text();
  int named = 0;
  for (const auto& b : Bodies()) named += b.find("По стандартному адресу 1 отвечает загрузчик") != std::string::npos;
  EXPECT_EQ(named, 2) << view_.log.text();  // at address 2 where it was heard, and the summary
  // Once heard, the standard address is not asked again for address 3.
  bool atThree = false;
  int askedAtStdAfter = 0, asked3 = 0;
  for (const auto& q : Requests()) {
    atThree |= q.bytes[0] == 3;
    asked3 += q.bytes[0] == 3;
    askedAtStdAfter += atThree && q.bytes[0] == 1;
  }
  EXPECT_EQ(asked3, 4);  // Modbus with both settings, its bootloader with both
  EXPECT_EQ(askedAtStdAfter, 0);
  EXPECT_NE(RecordsCsv(out.Records).find("\r\n2,none,0x0600,bootloader,1,19200 odd 1,yes,"), std::string::npos)
      << RecordsCsv(out.Records);
}

// A sensor stuck in its bootloader at its own address is found there, although another one
// answers at the standard address: the census asks the address itself first.
TEST_F(Records, CensusFindsABootloaderAtItsOwnAddressBeforeTheStandardOne) {
  auto own = Sensor(12);
  own.startInBootloader = true;  // its bootloader at 250000, at 12 only
  auto atStd = Sensor(18);
  atStd.startInBootloader = true;
  atStd.bootAddress = seedsim::BootAddress::Standard;
  atStd.boot.baud = 19200;
  StartBus({own, atStd});
  UseBus();
  const sCensusOutcome out = RunBusCensus(view_, 11, 13, 1, timing_, Bus());
  ASSERT_EQ(out.Records.size(), 3u);
  const sAddressRecord& r = out.Records[1];
  EXPECT_EQ(r.Outcome, eAddrOutcome::Found);
  EXPECT_TRUE(r.ByBootloader);
  EXPECT_EQ(r.AnswerAddress, 12);
  EXPECT_EQ(r.BaudRate, 250000);
  EXPECT_EQ(out.Found, 1);
  EXPECT_EQ(out.InBootloader, 1);
  EXPECT_TRUE(out.StdBootloader);
  EXPECT_TRUE(Logged("  В загрузчике: 1 (12)")) << view_.log.text();
  EXPECT_TRUE(Logged(" Тип 0x0600, подходит. Ответил загрузчик по заданному адресу 12, 250000 бод, нечёт, стоп-бит 1."))
      << view_.log.text();
  bool pointedOut = false;
  for (const auto& p : view_.log.pieces())
    if (StripStamp(p.text) == " Датчик в загрузчике! Восстановите его в первую очередь.\n\n")
      pointedOut = p.kind == eLogKind::Urgent;
  EXPECT_TRUE(pointedOut) << view_.log.text();
}

// Garbled answers point at the wiring, not at a missing sensor.
TEST_F(Records, CensusTellsGarbledAnswersFromSilence) {
  struct Case {
    const char* name;
    std::function<void(seedsim::Faults&)> fault;
    std::string reason;  // the start of the record's reason
  };
  const std::vector<Case> cases = {
      {"bad checksum", [](seedsim::Faults& f) { f.badCrcReply = -1; },
       "Отвечает с ошибками: неверная контрольная сумма (получено: 05 03 02 06 00 "},
      {"exception", [](seedsim::Faults& f) { f.modbusException = true; },
       "Отвечает с ошибками: исключение Modbus, код 1 (получено: 05 83 01 "},
      {"another address", [](seedsim::Faults& f) { f.wrongAddressReply = 2; },
       "Отвечает с ошибками: ответ с другого адреса 7 (получено: 07 03 02 06 00 "},
      {"cut short", [](seedsim::Faults& f) { f.splitPieces = 2; f.splitGapMs = 300; },
       "Отвечает с ошибками: ответ неверной длины (получено: 05 03 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedsim::Bus bus;
    auto s = Sensor(5);
    c.fault(s.faults);
    bus.AddSensor(s);
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    sProtoSettings.ComPort = bus.PortPath();
    view_.log.clear();
    const sCensusOutcome out = RunBusCensus(view_, 5, 5, 1, timing_, Bus());
    ASSERT_EQ(out.Records.size(), 1u);
    EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Errors);
    EXPECT_EQ(out.Records[0].Reason.rfind(c.reason, 0), 0u) << out.Records[0].Reason;
    EXPECT_EQ(out.Errors, 1);
    EXPECT_EQ(out.Silent, 0);
    EXPECT_FALSE(out.AllAnswered());
    EXPECT_FALSE(Logged(" Нет ответа.")) << view_.log.text();
    EXPECT_TRUE(Logged("  Отвечает с ошибками: 1 (5)")) << view_.log.text();
    EXPECT_NE(RecordsCsv(out.Records).find("\r\n5,errors,"), std::string::npos);
  }
}

// With one attempt a silent address costs one request per stage of the identification.
TEST_F(Records, CensusTriesReplaceTheSettingForTheCensusOnly) {
  StartBus({});
  UseBus();
  sProtoSettings.ProtoTryCnt = 3;
  const sCensusOutcome out = RunBusCensus(view_, 3, 3, 1, timing_, Bus());
  EXPECT_EQ(out.Silent, 1);
  struct Stage {
    std::uint8_t address, function;
    std::int32_t baud;
  };
  // The bootloader at the address itself with both settings, then at the standard address.
  const std::vector<Stage> expected = {{3, 0x03, 250000}, {3, 0x03, 19200}, {3, 0xFD, 19200},
                                       {3, 0xFD, 250000}, {1, 0xFD, 250000}, {1, 0xFD, 19200}};
  const auto sent = Requests();
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes[0], expected[i].address) << i;
    EXPECT_EQ(sent[i].bytes[1], expected[i].function) << i;
    EXPECT_EQ(sent[i].baud, expected[i].baud) << i;
  }
  EXPECT_EQ(sProtoSettings.ProtoTryCnt.load(), 3);
}

// What was wrong with an answer, in the log's words.
TEST(ReplyFault, InTheLogsWords) {
  const std::vector<std::uint8_t> mb = {0x05, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0x8E};
  const auto crc16 = WithCrc16;
  auto badCrc = crc16({0x05, 0x03, 0x02, 0x06, 0x00});
  badCrc.back() ^= 0xFF;
  EXPECT_EQ(ReplyFaultText(ProtoFail, badCrc, mb), "неверная контрольная сумма");
  EXPECT_EQ(ReplyFaultText(ProtoFail, crc16({0x05, 0x83, 0x02}), mb), "исключение Modbus, код 2");
  EXPECT_EQ(ReplyFaultText(ProtoFail, {0xFF, 0x00, 0x7E, 0x13, 0xC4, 0x55}, mb), "помехи на линии");
}

}  // namespace
