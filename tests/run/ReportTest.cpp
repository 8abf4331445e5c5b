// The per-address records of a run and a census: the report's rows, its CSV forms and the
// run journal.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/AboutUnit.h"
#include "common/FwFileUnit.h"
#include "common/PlatformUnit.h"
#include "common/Sha256Unit.h"
#include "run/CensusUnit.h"
#include "testkit/FwFiles.h"
#include "testkit/RecordsFixture.h"

namespace {

using namespace records;

TEST_F(Records, ReportOfTheExampleRun) {
  StartBus(ExampleBus());
  UseBus();
  const sRunOutcome out = RunSerialUpgrade(view_, 1, 3, true, timing_, Bus());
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
            "load_link,run,started,port,firmware_type,firmware_version,firmware_size,firmware_sha256,firmware_file,"
            "checksum,checksum_elsewhere\r");
  char version[8];
  std::snprintf(version, sizeof version, "0x%04X", static_cast<unsigned>(sFwImageInfo.Version));
  const std::string image = ",0x0600," + std::string(version) + "," + std::to_string(EmbeddedFwSize()) + "," +
                            Sha256Hex(EmbeddedFwData(), static_cast<std::size_t>(EmbeddedFwSize())) + ",,";
  // The checksum the loaded sensor's bootloader stored; none where nothing was loaded.
  char stored[8];
  std::snprintf(stored, sizeof stored, "0x%04X", static_cast<unsigned>(bus_.Report(1).storedChecksum));
  const std::vector<std::string> checksums = {stored, "", ""};
  for (int i = 1; i <= 3; ++i) {
    const auto cells = Split(rows[static_cast<std::size_t>(i)], ',');
    ASSERT_EQ(cells.size(), 21u) << rows[static_cast<std::size_t>(i)];
    EXPECT_EQ(cells[19], checksums[static_cast<std::size_t>(i - 1)]);
    EXPECT_EQ(cells[20], "\r");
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
  // Its answer reaches the line long after the reply timeout, in the middle of a later stage
  // (the fifth of six, 2.4 to 3.0 s, on the port as it was reopened for it): well clear of
  // the moments the port is reopened, when what arrives is dropped.
  auto late = Sensor(3);
  late.transitMs = 2700;
  struct Case {
    const char* name;
    seedsim::SensorConfig sensor;
    int tries, replyTimeoutMs;
    std::string reason;
    bool whole;  // the whole reason, or how it starts
  };
  const std::vector<Case> cases = {
      {"garbled answer", garbled, 3, 150, "Сбой! Нет связи. Ответ с ошибками: исключение Modbus, код 1.", true},
      {"late answers", late, 1, 600,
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
    const sRunOutcome out = RunSerialUpgrade(view_, 3, 3, false, timing_, Bus());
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
      // The exit unanswered and the sensor still in its bootloader: seen not running the image.
      {"exit failed", [](seedsim::Faults& f) { f.muteBootCommand = 0x01; },
       "ПО записано, но датчик не запустил его: по адресу 2 он не отвечает."},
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
    const sRunOutcome out = RunSerialUpgrade(view_, 2, 2, false, timing_, Bus());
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
  const sRunOutcome out = RunSerialUpgrade(view_, 3, 3, false, timing_, Bus());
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
  const sCensusOutcome census = RunBusCensus(view_, 1, 1, 1, timing_, Bus());
  const sRunOutcome run = RunSerialUpgrade(view_, 1, 1, false, timing_, Bus());
  ASSERT_TRUE(UseEmbeddedFw(caption, error)) << error;
  const std::string image = ",0x0800,0x0102," + std::to_string(bytes.size()) + "," +
                            Sha256Hex(bytes.data(), bytes.size()) + ",\"" + path + "\",,\r\n";
  for (const auto* records : {&census.Records, &run.Records}) {
    ASSERT_EQ(records->size(), 1u);
    const std::string csv = RecordsCsv(*records);
    EXPECT_TRUE(csv.ends_with(image)) << csv;
  }
}

TEST_F(Records, CancelLeavesTheRestNotRun) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  view_.onMessages = [this](RecordingView& v) {
    if (v.cancelEnabled) PressCancel(v);
  };
  const sRunOutcome run = RunSerialUpgrade(view_, 1, 3, true, timing_, Bus());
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
  const sCensusOutcome census = RunBusCensus(view_, 1, 3, 0, timing_, Bus());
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
  const sRunOutcome run = RunSerialUpgrade(view_, 5, 6, true, timing_, Bus());
  const sCensusOutcome census = RunBusCensus(view_, 5, 6, 0, timing_, Bus());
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
      "run,started,port,firmware_type,firmware_version,firmware_size,firmware_sha256,firmware_file,checksum,"
      "checksum_elsewhere\r\n";
  EXPECT_EQ(RecordsCsv({r}), header + "7,failed,,,,,,1.23,\"Сбой; «a», \"\"b\"\"\",,,load,,,,,,,,,\r\n");
  // A checksum that differs from the one the image gave elsewhere: both values.
  sAddressRecord marked = r;
  marked.HaveChecksum = true;
  marked.Checksum = 0x1A2B;
  marked.ChecksumDiffers = true;
  marked.ChecksumElsewhere = 0x00FF;
  EXPECT_TRUE(RecordsCsv({marked}).ends_with(",0x1A2B,0x00FF\r\n")) << RecordsCsv({marked});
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
      "Связь загрузки;Действие;Начало;Порт;Тип ПО;Версия ПО;Размер ПО, байт;SHA-256 ПО;Файл ПО;Контрольная сумма;"
      "Контрольная сумма на другом датчике;Проход\r\n";
  // The pass that settled a row, where the window counted it.
  sAddressRecord second = plain;
  second.Pass = 2;
  EXPECT_EQ(SpreadsheetCsv({r, second, found, errors}, ';', ','),
            "\xEF\xBB\xBF" + russian +
                "7;ошибка;;;;;;1,23;\"Сбой; «a», \"\"b\"\"\";;;загрузка;;;;;;;;;;\r\n"
                "7;ошибка;;;;;;1,23;Сбой, нет связи;;;загрузка;;;;;;;;;;2\r\n"
                "19;найден;0x0700;загрузчик;247;250000 нечёт 1,5;да;0,50;;;;опрос;;;;;;;;;;\r\n"
                "19;отвечает с ошибками;0x0700;программа;247;250000 чёт 1;нет;0,50;;;;опрос;;;;;;;;;;\r\n");
  // A point locale: the same words, commas between fields, so the column name with a comma is
  // quoted as any field would be.
  const std::string point = SpreadsheetCsv({found}, ',', '.');
  EXPECT_NE(point.find("19,найден,0x0700,загрузчик,247,250000 нечёт 1.5,да,0.50,"), std::string::npos) << point;
  EXPECT_NE(point.find(",Версия ПО,\"Размер ПО, байт\",SHA-256 ПО,"), std::string::npos) << point;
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

}  // namespace
