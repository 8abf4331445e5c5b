// The bus census, the per-address records of a run and a census, and the frame trace, over a
// virtual bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "common/AboutUnit.h"
#include "common/FwFileUnit.h"
#include "common/PlatformUnit.h"
#include "link/CrcUnit.h"
#include "proto/FrameRulesUnit.h"
#include "common/Sha256Unit.h"
#include "run/CensusUnit.h"
#include "run/TraceSessionUnit.h"
#include "testkit/FwFiles.h"
#include "testkit/RunFixture.h"

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// CSV rows up to load_link, without the seconds column, which depends on the machine (as do
// the run's columns after load_link: see RunColumns).
std::vector<std::string> RowsWithoutSeconds(const std::string& csv) {
  std::vector<std::string> rows;
  for (auto line : Split(csv, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto cells = Split(line, ',');
    if (cells.size() > 11) cells.resize(11);
    if (cells.size() > 7) cells.erase(cells.begin() + 7);
    std::string joined;
    for (std::size_t i = 0; i < cells.size(); ++i) joined += (i ? "," : "") + cells[i];
    rows.push_back(joined);
  }
  return rows;
}

class Records : public RunFixture {
protected:
  void SetUp() override {
    RunFixture::SetUp();
    sProtoSettings.LogDebug = false;
  }
  std::vector<std::string> Bodies() const { return view_.log.bodies(); }
  // A line of the log, whatever empty lines follow it.
  bool Logged(const std::string& body) const {
    for (auto b : Bodies()) {
      while (!b.empty() && b.back() == '\n') b.pop_back();
      if (b == body) return true;
    }
    return false;
  }
  // Address 1 takes the image, 2 is another type, nobody at 3.
  static std::vector<seedsim::SensorConfig> ExampleBus() { return {Sensor(1, 0x0600), Sensor(2, 0x0700)}; }
};


TEST_F(Records, CensusOfTheExampleBus) {
  StartBus(ExampleBus());
  UseBus();
  const sCensusOutcome out = RunBusCensus(view_, 1, 3, 0, timing_);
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
  const sCensusOutcome out = RunBusCensus(view_, 2, 3, 1, timing_);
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
  const sCensusOutcome out = RunBusCensus(view_, 11, 13, 1, timing_);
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
      pointedOut = p.color == clRed && (p.style & fsBold);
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
    const sCensusOutcome out = RunBusCensus(view_, 5, 5, 1, timing_);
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
  const sCensusOutcome out = RunBusCensus(view_, 3, 3, 1, timing_);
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

TEST_F(Records, ReportOfTheExampleRun) {
  StartBus(ExampleBus());
  UseBus();
  const sRunOutcome out = RunSerialUpgrade(view_, 1, 3, true, timing_);
  EXPECT_EQ(RowsWithoutSeconds(RecordsCsv(out.Records)),
            (std::vector<std::string>{
                "address,outcome,device_type,answered_by,answer_address,link,matches_image,reason,load_address,load_link",
                "1,loaded,0x0600,application,1,250000 odd 1,,,1,250000 odd 1",
                "2,skipped,0x0700,application,2,250000 odd 1,,Другой тип датчика. Загрузка ПО не требуется.,,",
                "3,failed,,,,,,Сбой! Нет связи.,,",
            }));
  // The load took its time; the skip did not.
  ASSERT_EQ(out.Records.size(), 3u);
  EXPECT_GT(out.Records[0].Seconds, out.Records[1].Seconds);

  // Every row stands alone: the run, its start, the port and the image.
  const auto rows = Split(RecordsCsv(out.Records), '\n');
  EXPECT_EQ(rows[0],
            "address,outcome,device_type,answered_by,answer_address,link,matches_image,seconds,reason,load_address,"
            "load_link,run,started,port,firmware_type,firmware_version,firmware_size,firmware_sha256,firmware_file\r");
  char version[8];
  std::snprintf(version, sizeof version, "0x%04X", static_cast<unsigned>(sFwImageInfo.Version));
  const std::string image = ",0x0600," + std::string(version) + "," + std::to_string(EmbeddedFwSize()) + "," +
                            Sha256Hex(EmbeddedFwData(), static_cast<std::size_t>(EmbeddedFwSize())) + ",\r";
  for (int i = 1; i <= 3; ++i) {
    const auto cells = Split(rows[static_cast<std::size_t>(i)], ',');
    ASSERT_EQ(cells.size(), 19u) << rows[static_cast<std::size_t>(i)];
    EXPECT_EQ(cells[11], "load");
    EXPECT_EQ(cells[12].size(), 19u) << cells[12];  // YYYY-MM-DD HH:MM:SS
    EXPECT_EQ(cells[13], bus_.PortPath());
    EXPECT_NE(rows[static_cast<std::size_t>(i)].find(image), std::string::npos) << rows[static_cast<std::size_t>(i)];
  }
}

// An identification that failed says why in the report: what was wrong with a garbled answer,
// answers that came after the timeout; the log keeps its own line.
TEST_F(Records, AFailedIdentificationSaysWhyInTheReport) {
  auto garbled = Sensor(3);
  garbled.faults.modbusException = true;
  // Its answers reach the line long after the reply timeout, while later stages wait for theirs.
  auto late = Sensor(3);
  late.transitMs = 1600;
  struct Case {
    const char* name;
    seedsim::SensorConfig sensor;
    int tries, replyTimeoutMs;
    std::string reason;
    bool whole;  // the whole reason, or how it starts
  };
  const std::vector<Case> cases = {
      {"garbled answer", garbled, 3, 150, "Сбой! Нет связи. Ответ с ошибками: исключение Modbus, код 1.", true},
      {"late answers", late, 1, 400,
       "Сбой! Нет связи. Ответы приходили позже таймаута: увеличьте таймауты в настройках (PROTO_DEFAULT_TIMEOUT и "
       "другие).",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedsim::Bus bus;
    bus.AddSensor(c.sensor);
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    sProtoSettings.ComPort = bus.PortPath();
    sProtoSettings.ProtoTryCnt = c.tries;
    sProtoSettings.ProtoDefaultTimeout = c.replyTimeoutMs;
    view_.log.clear();
    const sRunOutcome out = RunSerialUpgrade(view_, 3, 3, false, timing_);
    ASSERT_EQ(out.Records.size(), 1u);
    EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
    if (c.whole)
      EXPECT_EQ(out.Records[0].Reason, c.reason);
    else
      EXPECT_EQ(out.Records[0].Reason.rfind(c.reason, 0), 0u) << out.Records[0].Reason;
    EXPECT_TRUE(Logged(" Сбой! Нет связи.")) << view_.log.text();  // the log keeps its line
  }
}

// A failed load's reason is what failed, as the worker's own red line says it.
TEST_F(Records, FailedLoadGivesTheWorkersReason) {
  struct Case {
    const char* name;
    std::function<void(seedsim::Faults&)> fault;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"page write refused", [](seedsim::Faults& f) { f.writeErrorAtPage = 2; },
       "Сбой на шаге «Запись страницы 2 из "},
      {"bootloader silent", [](seedsim::Faults& f) { f.muteBootCommand = 0x02; },
       "Установить связь с загрузчиком не удалось!"},
      {"checksum not stored", [](seedsim::Faults& f) { f.muteBootCommand = 0x03; },
       "Не удалось установить новую контрольную сумму!"},
      {"exit failed", [](seedsim::Faults& f) { f.muteBootCommand = 0x01; }, "Неудалось выйти из загрузчика"},
  };
  sProtoSettings.ProtoTryCnt = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedsim::Bus bus;
    auto s = Sensor(2);
    c.fault(s.faults);
    bus.AddSensor(s);
    std::string error;
    ASSERT_TRUE(bus.Start(&error)) << error;
    sProtoSettings.ComPort = bus.PortPath();
    const sRunOutcome out = RunSerialUpgrade(view_, 2, 2, false, timing_);
    ASSERT_EQ(out.Records.size(), 1u);
    EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
    EXPECT_EQ(out.Records[0].Reason.rfind(c.reason, 0), 0u) << out.Records[0].Reason;
  }
}

// A load that reached a sensor through the standard address, while nobody answers at the
// address itself, is a failure; the record gives the log's reason.
TEST_F(Records, LoadThroughTheStandardAddressThatTheAddressDoesNotConfirm) {
  auto stuck = Sensor(4);
  stuck.startInBootloader = true;
  stuck.bootAddress = seedsim::BootAddress::Standard;
  StartBus({stuck});
  UseBus();
  sProtoSettings.ProtoTryCnt = 1;
  const sRunOutcome out = RunSerialUpgrade(view_, 3, 3, false, timing_);
  ASSERT_EQ(out.Records.size(), 1u);
  const sAddressRecord& r = out.Records[0];
  EXPECT_EQ(r.Outcome, eAddrOutcome::Failed);
  EXPECT_TRUE(r.ByBootloader);
  EXPECT_EQ(r.AnswerAddress, 1);
  EXPECT_EQ(r.Reason.rfind("ПО записано", 0), 0u) << r.Reason;
  EXPECT_TRUE(Logged(" " + r.Reason)) << view_.log.text();
  // The route of the load itself, not only of the identification.
  EXPECT_EQ(r.LoadAddress, 1);
  EXPECT_EQ(r.LoadBaudRate, 250000);
  EXPECT_NE(RecordsCsv(out.Records).find(",1,250000 odd 1,load,"), std::string::npos) << RecordsCsv(out.Records);
}

// A firmware file in use is named on every row, with its own size and digest.
TEST_F(Records, ReportNamesTheFirmwareFileInUse) {
  StartBus({Sensor(1, 0x0700)});
  UseBus();
  const TempFwDir dir;
  const auto bytes = FwBytesFor(0x0800, 0x0102);  // another type: nothing is loaded
  const std::string path = dir.Write("fw, 0800.bin", bytes);  // a comma: the field is quoted
  std::string caption, error;
  ASSERT_TRUE(UseFwFile(path, caption, error)) << error;
  const sCensusOutcome census = RunBusCensus(view_, 1, 1, 1, timing_);
  const sRunOutcome run = RunSerialUpgrade(view_, 1, 1, false, timing_);
  ASSERT_TRUE(UseEmbeddedFw(caption, error)) << error;
  const std::string image = ",0x0800,0x0102," + std::to_string(bytes.size()) + "," +
                            Sha256Hex(bytes.data(), bytes.size()) + ",\"" + path + "\"\r\n";
  for (const auto* records : {&census.Records, &run.Records}) {
    ASSERT_EQ(records->size(), 1u);
    const std::string csv = RecordsCsv(*records);
    EXPECT_TRUE(csv.ends_with(image)) << csv;
  }
}

TEST_F(Records, CancelLeavesTheRestNotRun) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  view_.onMessages = [](RecordingView& v) {
    if (v.cancelEnabled) RequestCancel(v);
  };
  const sRunOutcome run = RunSerialUpgrade(view_, 1, 3, true, timing_);
  EXPECT_EQ(RowsWithoutSeconds(RecordsCsv(run.Records)),
            (std::vector<std::string>{
                "address,outcome,device_type,answered_by,answer_address,link,matches_image,reason,load_address,load_link",
                "1,skipped,0x0700,application,1,250000 odd 1,,Другой тип датчика. Загрузка ПО не требуется.,,",
                "2,not_run,,,,,,Не обработан: процесс отменён.,,",
                "3,not_run,,,,,,Не обработан: процесс отменён.,,",
            }));
  // The seconds of a row never reached stay empty.
  EXPECT_NE(RecordsCsv(run.Records).find("\r\n2,not_run,,,,,,,Не обработан: процесс отменён.,,,load,"),
            std::string::npos);

  view_.log.clear();
  const sCensusOutcome census = RunBusCensus(view_, 1, 3, 0, timing_);
  EXPECT_TRUE(census.Cancelled);
  ASSERT_EQ(census.Records.size(), 3u);
  EXPECT_EQ(census.Records[0].Outcome, eAddrOutcome::Found);
  EXPECT_EQ(census.Records[1].Outcome, eAddrOutcome::NotRun);
  EXPECT_EQ(census.Records[2].Outcome, eAddrOutcome::NotRun);
  EXPECT_EQ(bus_.Report(2).requestsSeen, 0);
  EXPECT_FALSE(census.AllAnswered());
}

TEST_F(Records, PortThatCannotBeOpenedLeavesEveryAddressNotRun) {
  sProtoSettings.ComPort = "/dev/seedflash-no-such-port";
  const std::string reason = "Не удалось подключиться к COM-порту! Проверь настройки.";
  const sRunOutcome run = RunSerialUpgrade(view_, 5, 6, true, timing_);
  const sCensusOutcome census = RunBusCensus(view_, 5, 6, 0, timing_);
  EXPECT_TRUE(census.PortFailed);
  for (const auto* records : {&run.Records, &census.Records}) {
    ASSERT_EQ(records->size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ((*records)[i].Address, 5 + i);
      EXPECT_EQ((*records)[i].Outcome, eAddrOutcome::NotRun);
      EXPECT_EQ((*records)[i].Reason, reason);
    }
  }
}

TEST(RecordsCsv, Rfc4180ForScriptsAndTheLocaleForSpreadsheets) {
  sAddressRecord r;
  r.Address = 7;
  r.Outcome = eAddrOutcome::Failed;
  r.Seconds = 1.234;
  r.Reason = "Сбой; «a», \"b\"";
  r.Run.Kind = "load";
  const std::string header =
      "address,outcome,device_type,answered_by,answer_address,link,matches_image,seconds,reason,load_address,load_link,"
      "run,started,port,firmware_type,firmware_version,firmware_size,firmware_sha256,firmware_file\r\n";
  EXPECT_EQ(RecordsCsv({r}), header + "7,failed,,,,,,1.23,\"Сбой; «a», \"\"b\"\"\",,,load,,,,,,,\r\n");
  // A Russian spreadsheet: byte-order mark, Russian names and words, ';' between fields, a
  // decimal comma; a field is quoted for the ';' it holds, not for its comma.
  sAddressRecord plain = r;
  plain.Reason = "Сбой, нет связи";
  sAddressRecord found;
  found.Address = 19;
  found.Outcome = eAddrOutcome::Found;
  found.HaveDevId = true;
  found.DevId = 0x0700;
  found.ByBootloader = true;
  found.AnswerAddress = 247;
  found.BaudRate = 250000;
  found.Parity = 1;
  found.StopBits = 1;
  found.Matches = true;
  found.Seconds = 0.5;
  found.Run.Kind = "census";
  sAddressRecord errors = found;
  errors.Outcome = eAddrOutcome::Errors;
  errors.ByBootloader = false;
  errors.Parity = 2;
  errors.StopBits = 0;
  errors.Matches = false;
  const std::string russian =
      "Адрес;Итог;Тип датчика;Ответил;Адрес ответа;Связь;Тип как у образа;Секунды;Причина;Адрес загрузки;"
      "Связь загрузки;Действие;Начало;Порт;Тип ПО;Версия ПО;Размер ПО, байт;SHA-256 ПО;Файл ПО\r\n";
  EXPECT_EQ(SpreadsheetCsv({r, plain, found, errors}, ';', ','),
            "\xEF\xBB\xBF" + russian +
                "7;ошибка;;;;;;1,23;\"Сбой; «a», \"\"b\"\"\";;;загрузка;;;;;;;\r\n"
                "7;ошибка;;;;;;1,23;Сбой, нет связи;;;загрузка;;;;;;;\r\n"
                "19;найден;0x0700;загрузчик;247;250000 нечёт 1,5;да;0,50;;;;опрос;;;;;;;\r\n"
                "19;отвечает с ошибками;0x0700;программа;247;250000 чёт 1;нет;0,50;;;;опрос;;;;;;;\r\n");
  // A point locale: the same words, commas between fields.
  const std::string point = SpreadsheetCsv({found}, ',', '.');
  EXPECT_NE(point.find("19,найден,0x0700,загрузчик,247,250000 нечёт 1.5,да,0.50,"), std::string::npos) << point;
  // The machine's format keeps its own words.
  EXPECT_NE(RecordsCsv({found}).find("19,found,0x0700,bootloader,247,250000 odd 1.5,yes,0.50,"), std::string::npos);
  EXPECT_EQ(ReasonText(" Сбой! Нет связи.\n"), "Сбой! Нет связи.");
  EXPECT_EQ(ReasonText("\n"), "");
}

// The seconds keep two digits after the point in either format: 1.05 s is not 1.5 s.
TEST(RecordsCsv, SecondsKeepTwoDigitsOfHundredths) {
  struct Case {
    double seconds;
    const char* plain;
    const char* russian;
  };
  const std::vector<Case> cases = {
      {1.05, "1.05", "1,05"}, {0.07, "0.07", "0,07"}, {2.0, "2.00", "2,00"},
      {12.5, "12.50", "12,50"}, {0.996, "1.00", "1,00"}, {0.0, "0.00", "0,00"},
  };
  for (const Case& c : cases) {
    sAddressRecord r;
    r.Address = 4;
    r.Outcome = eAddrOutcome::Skipped;
    r.Seconds = c.seconds;
    EXPECT_NE(RecordsCsv({r}).find("\r\n4,skipped,,,,,," + std::string(c.plain) + ",,"), std::string::npos)
        << c.seconds << "\n" << RecordsCsv({r});
    EXPECT_NE(SpreadsheetCsv({r}, ';', ',').find("\r\n4;пропущен;;;;;;" + std::string(c.russian) + ";;"),
              std::string::npos)
        << c.seconds << "\n" << SpreadsheetCsv({r}, ';', ',');
  }
}

// A stop at once writes what is known: the rows done, the one in progress, not_run for the rest.
TEST(RunJournal, SnapshotOfARunCutShort) {
  CRunJournal j;
  sRunInfo info;
  info.Kind = "load";
  j.Start(info, 4, 7);
  sAddressRecord done;
  done.Address = 4;
  done.Outcome = eAddrOutcome::Loaded;
  j.Done(done);
  sAddressRecord partial;
  partial.Address = 5;
  partial.HaveDevId = true;
  partial.DevId = 0x0600;
  j.Working(partial, true);
  const auto rows = j.Snapshot();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Outcome, eAddrOutcome::Loaded);
  EXPECT_EQ(rows[1].Outcome, eAddrOutcome::Failed);
  EXPECT_TRUE(rows[1].HaveDevId);
  EXPECT_NE(rows[1].Reason.find("во время загрузки"), std::string::npos);
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(rows[static_cast<std::size_t>(i)].Address, 4 + i);
    EXPECT_EQ(rows[static_cast<std::size_t>(i)].Outcome, eAddrOutcome::NotRun);
    EXPECT_EQ(rows[static_cast<std::size_t>(i)].Run.Kind, "load");
  }
  j.Working(partial, false);
  EXPECT_EQ(j.Snapshot()[1].Outcome, eAddrOutcome::NotRun);
}

// ---- frame trace ----

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TraceLine {
  bool sent;
  std::string link;  // empty when unchanged
  std::vector<std::uint8_t> bytes;
};

std::vector<TraceLine> ParseTrace(const std::string& text) {
  std::vector<TraceLine> out;
  for (const auto& line : Split(text, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string stamp, dir, word;
    in >> stamp >> dir;
    if (dir == "=") continue;  // an exchange's verdict
    TraceLine t{dir == ">", "", {}};
    while (in >> word) {
      if (word[0] == '[') {
        t.link = word.substr(1);
        while (t.link.back() != ']' && in >> word) t.link += " " + word;
        t.link.pop_back();
      } else {
        t.bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
      }
    }
    out.push_back(t);
  }
  return out;
}

// Every frame of the trace is one the bus saw, in order, under the link settings it crossed at.
void ExpectWhatTheBusSaw(const std::string& text, const seedsim::Bus& bus) {
  const auto lines = ParseTrace(text);
  std::vector<std::vector<std::uint8_t>> sent, received;
  std::vector<std::string> linkOfSent;
  std::string link;
  for (const auto& l : lines) {
    if (!l.link.empty()) link = l.link;
    if (l.sent) {
      sent.push_back(l.bytes);
      linkOfSent.push_back(link);
    } else {
      received.push_back(l.bytes);
    }
  }
  std::vector<std::vector<std::uint8_t>> busIn, busOut;
  std::vector<std::string> busLink;
  for (const auto& f : bus.Frames()) {
    if (f.toSensor) {
      busIn.push_back(f.bytes);
      busLink.push_back(std::to_string(f.line.baud) + (f.line.parity == 1 ? " odd " : " ? ") +
                        (f.line.stopBits == 0 ? "1" : "2"));
    } else {
      busOut.push_back(f.bytes);
    }
  }
  EXPECT_EQ(sent, busIn);
  EXPECT_EQ(received, busOut);
  EXPECT_EQ(linkOfSent, busLink);
}

TEST_F(Records, TraceOfALoadRunIsWhatTheBusSaw) {
  StartBus(ExampleBus());
  UseBus();
  const std::string path = TempPath("seedflash-trace");
  CTraceSession trace;
  ASSERT_TRUE(trace.Start(path, "load run", &view_.log));
  EXPECT_TRUE(Bodies().empty());  // the file's line waits for the run's start marker
  const sRunOutcome out = RunSerialUpgrade(view_, 1, 3, true, timing_, sRunBus{.Trace = trace.Trace()});
  EXPECT_TRUE(trace.Finish());
  const auto bodies = Bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "---------- Начало процесса ----------");
  EXPECT_EQ(bodies[1], "Трасса обмена пишется в файл: " + path);
  EXPECT_EQ(out.Loaded, 1);
  EXPECT_EQ(trace.Trace(), nullptr);

  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  EXPECT_EQ(text.rfind("# seedflash " + UtilityVersion() + " frame trace, load run, started ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("# firmware: device type 0x0600, version 0x"), std::string::npos);
  EXPECT_NE(text.find("# port: " + bus_.PortPath() + "\n"), std::string::npos);
  EXPECT_NE(text.find(" PROTO_TRY_CNT=3 "), std::string::npos);
  EXPECT_GT(ParseTrace(text).size(), 40u);  // a whole image went across
  ExpectWhatTheBusSaw(text, bus_);
  // Where each address begins, and the load's own part.
  const std::size_t a1 = text.find("\n# address 1\n"), load = text.find("\n# address 1: load\n"),
                    a2 = text.find("\n# address 2\n"), a3 = text.find("\n# address 3\n");
  EXPECT_TRUE(a1 < load && load < a2 && a2 < a3 && a3 != std::string::npos) << text;
}

// The address check after a load through the standard address switches the line between the
// given and the standard settings; the trace says so for each of its frames.
TEST_F(Records, TraceLabelsTheAddressChecksLinkSwitches) {
  auto stuck = Sensor(4);
  stuck.startInBootloader = true;
  stuck.bootAddress = seedsim::BootAddress::Standard;
  StartBus({stuck});
  UseBus();
  sProtoSettings.ProtoTryCnt = 1;
  const std::string path = TempPath("seedflash-trace-check");
  CTraceSession trace;
  ASSERT_TRUE(trace.Start(path, "load run", nullptr));
  const sRunOutcome out = RunSerialUpgrade(view_, 3, 3, false, timing_, sRunBus{.Trace = trace.Trace()});
  EXPECT_TRUE(trace.Finish());
  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  ASSERT_EQ(out.Records.size(), 1u);
  EXPECT_EQ(out.Records[0].Outcome, eAddrOutcome::Failed);
  const std::size_t check = text.find("\n# address 3: address check\n");
  ASSERT_NE(check, std::string::npos) << text;
  // Both settings appear among the check's frames.
  EXPECT_NE(text.find("[19200 odd 1]", check), std::string::npos) << text.substr(check);
  EXPECT_NE(text.find("[250000 odd 1]", check), std::string::npos) << text.substr(check);
  ExpectWhatTheBusSaw(text, bus_);
}

// The verdict of each exchange follows it, so the trace reads without decoding by hand.
TEST_F(Records, TraceGivesEachExchangesVerdict) {
  auto garbled = Sensor(5);
  garbled.faults.badCrcReply = -1;
  auto refusing = Sensor(7);
  refusing.faults.modbusException = true;
  StartBus({Sensor(4), garbled, refusing});
  UseBus();
  const std::string path = TempPath("seedflash-trace-verdicts");
  CTraceSession trace;
  ASSERT_TRUE(trace.Start(path, "bus census", nullptr, 1));
  RunBusCensus(view_, 4, 7, 1, timing_, sRunBus{.Trace = trace.Trace()});
  EXPECT_TRUE(trace.Finish());
  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  EXPECT_NE(text.find(" PROTO_TRY_CNT=1 (for this run; the settings say 3) "), std::string::npos) << text.substr(0, 600);
  // The verdicts of each address's exchanges, in order.
  std::map<int, std::vector<std::string>> verdicts;
  int address = 0;
  for (const auto& line : Split(text, '\n')) {
    if (line.rfind("# address ", 0) == 0) address = std::stoi(line.substr(10));
    const std::size_t eq = line.find(" = ");
    if (line[0] != '#' && eq != std::string::npos) verdicts[address].push_back(line.substr(eq + 3));
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(verdicts[4], V{"ok"});
  EXPECT_EQ(verdicts[5], V{"bad checksum"});
  EXPECT_EQ(verdicts[6], V(6, "timeout"));
  EXPECT_EQ(verdicts[7], V{"exception 1"});
  ExpectWhatTheBusSaw(text, bus_);
}

// A reply from another address is put aside by the reception: the trace keeps its bytes and
// its verdict says so, where the bytes alone would read as address 5's answer.
TEST_F(Records, TraceSaysWhatThePutAsideFramesWere) {
  auto stranger = Sensor(4);
  stranger.faults.wrongAddressReply = 1;
  StartBus({stranger});
  UseBus();
  const std::string path = TempPath("seedflash-trace-aside");
  CTraceSession trace;
  ASSERT_TRUE(trace.Start(path, "bus census", nullptr, 1));
  RunBusCensus(view_, 4, 4, 1, timing_, sRunBus{.Trace = trace.Trace()});
  EXPECT_TRUE(trace.Finish());
  const std::string text = ReadFile(path);
  std::filesystem::remove(path);
  const std::size_t reply = text.find(" < 05 03 02 06 00 ");
  ASSERT_NE(reply, std::string::npos) << text;
  const std::size_t verdict = text.find(" = ", reply);
  ASSERT_NE(verdict, std::string::npos) << text;
  EXPECT_EQ(text.substr(verdict, text.find('\n', verdict) - verdict),
            " = timeout; put aside (late or for another address): 1")
      << text;
  ExpectWhatTheBusSaw(text, bus_);
}

TEST(ReplyVerdict, FromTheBytes) {
  // Modbus: read one register at address 5, and the bootloader's read-identifier at 5.
  const std::vector<std::uint8_t> mb = {0x05, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0x8E};
  auto crc16 = [](std::vector<std::uint8_t> f) {
    const std::uint16_t c = CalcCrc16(f.data(), static_cast<std::uint16_t>(f.size()));
    f.push_back(static_cast<std::uint8_t>(c & 0xFF));
    f.push_back(static_cast<std::uint8_t>(c >> 8));
    return f;
  };
  auto crc8 = [](std::vector<std::uint8_t> f) {
    f.push_back(CalcCrc8(f.data(), static_cast<std::uint16_t>(f.size())));
    return f;
  };
  const std::vector<std::uint8_t> bl = crc8({0x05, 0xFD});
  const auto good = crc16({0x05, 0x03, 0x02, 0x06, 0x00});
  auto badCrc = good;
  badCrc.back() ^= 0xFF;
  auto mixed = crc16({0x05, 0x42, 0x00});
  mixed.insert(mixed.end(), good.begin(), good.end());
  struct Case {
    const char* name;
    eProtoResult result;
    std::vector<std::uint8_t> request, reply;
    std::string words;
  };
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
    EXPECT_EQ(VerdictWords(v), c.words) << c.name;
  }
  EXPECT_EQ(ReplyFaultText(ProtoFail, badCrc, mb), "неверная контрольная сумма");
  EXPECT_EQ(ReplyFaultText(ProtoFail, crc16({0x05, 0x83, 0x02}), mb), "исключение Modbus, код 2");
  EXPECT_EQ(ReplyFaultText(ProtoFail, {0xFF, 0x00, 0x7E, 0x13, 0xC4, 0x55}, mb), "помехи на линии");
}

// Recording never touches the file; only a flush between exchanges does.
TEST(FrameTrace, WritesOnlyWhenFlushed) {
  const std::string path = TempPath("seedflash-trace-unit");
  CFrameTrace trace;
  ASSERT_TRUE(trace.Open(path, {"head"}));
  trace.NoteLink(19200, 2, 2);
  const std::uint8_t req[] = {0x01, 0x02, 0x17}, rep[] = {0x01, 0x02, 0x17};
  trace.BeginExchange(GetTickCountMs(), req, 3);
  trace.EndExchange(true, GetTickCountMs(), rep, 3, "ok");
  trace.BeginExchange(GetTickCountMs(), req, 3);
  trace.EndExchange(true, GetTickCountMs(), rep, 0, "timeout; put aside (late or for another address): 1");
  EXPECT_EQ(ReadFile(path), "# head\n");
  trace.Flush();
  const std::string text = ReadFile(path);
  const auto lines = ParseTrace(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].sent);
  EXPECT_EQ(lines[0].link, "19200 even 2");
  EXPECT_FALSE(lines[1].sent);
  EXPECT_EQ(lines[1].link, "");
  EXPECT_EQ(lines[1].bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0x17}));
  EXPECT_TRUE(lines[2].sent);  // a request nobody answered has no reply line
  // Each verdict as the reception handed it, word for word.
  EXPECT_NE(text.find(" = ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" = timeout; put aside (late or for another address): 1\n"), std::string::npos) << text;
  trace.Close();
  std::filesystem::remove(path);
  EXPECT_FALSE(trace.Open("/nonexistent-dir/trace.txt", {}));
  EXPECT_FALSE(trace.Failed());
}

// A request still waiting for its reply reaches the file with a flush (a program stopped at
// once flushes on its way out); its reply and verdict follow with the next one. A request the
// port refused never appears.
TEST(FrameTrace, ARequestOnTheWireIsFlushedAndCompletedLater) {
  const std::string path = TempPath("seedflash-trace-inflight");
  CFrameTrace trace;
  ASSERT_TRUE(trace.Open(path, {}));
  trace.NoteLink(250000, 1, 0);
  const std::uint8_t refused[] = {0x09, 0x02, 0x00}, req[] = {0x01, 0x02, 0x17}, rep[] = {0x01, 0x02, 0x17};
  trace.BeginExchange(GetTickCountMs(), refused, 3);
  trace.EndExchange(false, 0, nullptr, 0, "port error");
  trace.Mark("address 1");
  trace.BeginExchange(GetTickCountMs(), req, 3);
  trace.Flush();
  std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("# address 1\n", 0), 0u) << text;
  auto lines = ParseTrace(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(lines[0].sent);
  EXPECT_EQ(lines[0].link, "250000 odd 1");  // the refused request did not show it
  EXPECT_EQ(lines[0].bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0x17}));
  trace.EndExchange(true, GetTickCountMs(), rep, 3, "ok");
  trace.Close();
  text = ReadFile(path);
  lines = ParseTrace(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_FALSE(lines[1].sent);
  EXPECT_NE(text.find(" = ok\n"), std::string::npos) << text;
  std::filesystem::remove(path);
}

// A trace that cannot be written is said, not ignored.
TEST(FrameTrace, WriteErrorsAreReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  RecordingLog log;
  CTraceSession session;
  ASSERT_TRUE(session.Start("/dev/full", "load run", &log));
  EXPECT_TRUE(session.Failed());
  EXPECT_FALSE(session.Finish());
  bool said = false;
  for (const auto& p : log.pieces())
    said |= StripStamp(p.text) == "Не удалось записать трассу обмена в файл: /dev/full\n" && p.color == clRed;
  EXPECT_TRUE(said) << log.text();
}

}  // namespace
