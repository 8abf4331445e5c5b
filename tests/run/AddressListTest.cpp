// Address lists and what a second pass over failed addresses runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "run/RetryUnit.h"
#include "run/UpgradeRunUnit.h"
#include "testkit/TextFiles.h"

namespace {

TEST(AddressList, ParsedInAscendingOrderWithoutRepeats) {
  struct Case {
    const char* text;
    std::vector<int> want;
  };
  for (const Case& c : {Case{"1-5,8,12", {1, 2, 3, 4, 5, 8, 12}}, Case{"1-3,5", {1, 2, 3, 5}}, Case{"7", {7}},
                        Case{" 12 , 4 ,4-5 ", {4, 5, 12}}, Case{"247", {247}}, Case{"3-3", {3}},
                        Case{"1-247", {}}}) {
    std::vector<int> got;
    std::string error;
    ASSERT_TRUE(ParseAddressList(c.text, kDeviceAddressRange, got, error)) << c.text << ": " << error;
    if (std::string(c.text) == "1-247") {
      ASSERT_EQ(got.size(), 247u);
      EXPECT_EQ(got.front(), 1);
      EXPECT_EQ(got.back(), 247);
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(AddressList, RefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* inError;
  };
  for (const Case& c : {Case{"", "нужен номер"}, Case{"0", "адрес 0 вне пределов от 1 до 247"},
                        Case{"1-248", "адрес 248 вне"}, Case{"5-1", "диапазон 5-1 идёт назад"},
                        Case{"1,,2", "нужен номер"}, Case{"1,", "нужен номер"}, Case{"1;2", "непонятный знак «;»"},
                        Case{"a", "нужен номер"}, Case{"1-", "нужен номер"}, Case{"99999999999", "вне пределов"}}) {
    std::vector<int> got{42};
    std::string error;
    EXPECT_FALSE(ParseAddressList(c.text, kDeviceAddressRange, got, error)) << c.text;
    EXPECT_NE(error.find(c.inError), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(got, std::vector<int>{42}) << "nothing taken from a refused list";
  }
}

TEST(AddressList, ShownWithEnDashRangesAndCommas) {
  EXPECT_EQ(AddressListText({4, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}), "4, 12\u201324");
  EXPECT_EQ(AddressListText({2, 3, 4, 5}), "2\u20135");
  EXPECT_EQ(AddressListText({1, 3, 5}), "1, 3, 5");
  EXPECT_EQ(AddressListText({7}), "7");
  EXPECT_EQ(RetryMarkerText({4, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}),
            "Повтор для адресов: 4, 12–24");
}

sAddressRecord Row(int address, eAddrOutcome outcome) {
  sAddressRecord r;
  r.Address = address;
  r.Outcome = outcome;
  return r;
}

sRunOutcome Outcome(std::vector<sAddressRecord> records) {
  sRunOutcome o;
  o.Records = std::move(records);
  return o;
}

class RetryOffer : public ::testing::Test {
protected:
  void SetUp() override {
    ResetProtoSettings();
    std::string caption;
    ASSERT_TRUE(PrepareFwImage(caption, nullptr));
    sProtoSettings.ComPort = "/dev/ttyUSB0";
  }
  void TearDown() override {
    ResetProtoSettings();
    std::string caption;
    PrepareFwImage(caption, nullptr);  // the embedded image again for whatever runs next
  }
};

TEST(RetryByPort, EachPortKeepsItsOwnAddressesInItsRunsOrder) {
  auto row = [](const char* port, int address, eAddrOutcome outcome) {
    sAddressRecord r;
    r.Address = address;
    r.Outcome = outcome;
    r.Run.Port = port;
    return r;
  };
  // Two buses with the same addresses: neither may take the other's, nor a loaded one.
  const std::vector<sAddressRecord> rows = {
      row("/dev/ttyUSB1", 3, eAddrOutcome::Failed),  row("/dev/ttyUSB0", 3, eAddrOutcome::Loaded),
      row("/dev/ttyUSB1", 4, eAddrOutcome::Loaded),  row("/dev/ttyUSB0", 4, eAddrOutcome::NotRun),
      row("/dev/ttyUSB1", 5, eAddrOutcome::NotRun),  row("/dev/ttyUSB0", 5, eAddrOutcome::Skipped),
      row("/dev/ttyUSB2", 3, eAddrOutcome::Loaded)};
  const std::vector<sPortRetry> plan = AddressesToRetryByPort(rows);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].Port, "/dev/ttyUSB1");
  EXPECT_EQ(plan[0].Addresses, (std::vector<int>{3, 5}));
  EXPECT_EQ(plan[1].Port, "/dev/ttyUSB0");
  EXPECT_EQ(plan[1].Addresses, (std::vector<int>{4}));
}

TEST_F(RetryOffer, FailedAndNotReachedAreRetriedInTheRunsOrder) {
  const sRunOutcome out = Outcome({Row(1, eAddrOutcome::Loaded), Row(2, eAddrOutcome::Skipped),
                                   Row(4, eAddrOutcome::Failed), Row(12, eAddrOutcome::NotRun),
                                   Row(13, eAddrOutcome::NotRun)});
  EXPECT_EQ(AddressesToRetry(out.Records), (std::vector<int>{4, 12, 13}));
  CRetryOffer offer;
  EXPECT_FALSE(offer.Available());
  offer.After(out);
  EXPECT_TRUE(offer.Available());
  EXPECT_EQ(offer.Addresses(), (std::vector<int>{4, 12, 13}));
  // A new run that left nothing behind withdraws it; so does a census.
  offer.After(Outcome({Row(4, eAddrOutcome::Loaded)}));
  EXPECT_FALSE(offer.Available());
  offer.After(out);
  offer.Clear();
  EXPECT_FALSE(offer.Available());
}

TEST_F(RetryOffer, NotOfferedWhenThePortCouldNotBeOpened) {
  sRunOutcome out = Outcome({Row(1, eAddrOutcome::NotRun)});
  out.PortFailed = true;
  CRetryOffer offer;
  offer.After(out);
  EXPECT_FALSE(offer.Available());
}

// Ctrl+R before the adapter is back: the pass cannot open the port, and the offer stays for
// the next try; a pass that ran replaces it.
TEST_F(RetryOffer, APassWhosePortCouldNotBeOpenedKeepsTheOffer) {
  CRetryOffer offer;
  offer.After(Outcome({Row(1, eAddrOutcome::Loaded), Row(2, eAddrOutcome::NotRun), Row(3, eAddrOutcome::NotRun)}));
  sRunOutcome portFailed = Outcome({Row(2, eAddrOutcome::NotRun), Row(3, eAddrOutcome::NotRun)});
  portFailed.PortFailed = true;
  offer.AfterPass(portFailed);
  EXPECT_TRUE(offer.Available());
  EXPECT_EQ(offer.Addresses(), (std::vector<int>{2, 3}));
  offer.AfterPass(Outcome({Row(2, eAddrOutcome::Loaded), Row(3, eAddrOutcome::Failed)}));
  EXPECT_EQ(offer.Addresses(), std::vector<int>{3});
  offer.AfterPass(Outcome({Row(3, eAddrOutcome::Loaded)}));
  EXPECT_FALSE(offer.Available());
}

// What the run the offer comes from heard on the line holds for its later passes, even when
// they hear nothing; a new run starts over.
TEST_F(RetryOffer, KeepsWhetherItsRunHeardTheLine) {
  auto outcome = [](std::vector<sAddressRecord> rows, bool answer) {
    sRunOutcome out = Outcome(std::move(rows));
    out.AnyAnswer = answer;
    return out;
  };
  CRetryOffer offer;
  offer.After(outcome({Row(1, eAddrOutcome::Loaded), Row(2, eAddrOutcome::Failed), Row(3, eAddrOutcome::Failed)}, true));
  EXPECT_TRUE(offer.LineHeard());
  offer.AfterPass(outcome({Row(2, eAddrOutcome::Failed), Row(3, eAddrOutcome::Failed)}, false));
  EXPECT_TRUE(offer.LineHeard());
  offer.AfterPass(outcome({Row(2, eAddrOutcome::Failed), Row(3, eAddrOutcome::Failed)}, false));
  EXPECT_TRUE(offer.LineHeard()) << "a third pass";
  offer.After(outcome({Row(2, eAddrOutcome::Failed)}, false));
  EXPECT_FALSE(offer.LineHeard()) << "a new run";
  offer.AfterPass(outcome({Row(2, eAddrOutcome::Failed)}, true));
  EXPECT_TRUE(offer.LineHeard()) << "heard by the pass itself";
  offer.Clear();
  EXPECT_FALSE(offer.LineHeard());
}

// Any change of port, setting or firmware withdraws it; putting the value back does not
// bring it back for the other firmware, but the same conditions are the same conditions.
TEST_F(RetryOffer, WithdrawnByAChangeOfPortSettingsOrFirmware) {
  const sRunOutcome out = Outcome({Row(3, eAddrOutcome::Failed)});
  struct Change {
    const char* name;
    void (*apply)();
  };
  for (const Change& c :
       {Change{"port", [] { sProtoSettings.ComPort = "/dev/ttyUSB1"; }},
        Change{"tries", [] { sProtoSettings.ProtoTryCnt = sProtoSettings.ProtoTryCnt + 1; }},
        Change{"timeout", [] { sProtoSettings.ProtoDefaultTimeout = sProtoSettings.ProtoDefaultTimeout + 10; }},
        Change{"fast mode", [] { sProtoSettings.FastMode = !sProtoSettings.FastMode; }},
        Change{"debug log", [] { sProtoSettings.LogDebug = !sProtoSettings.LogDebug; }},
        Change{"firmware", [] {
                 static const std::string img = std::string("xx") + "IDSTRING DEVID:0x0600 VERSION:0x0017" +
                                                std::string(1, '\0') + "other";
                 std::string caption;
                 PrepareFwImageFrom(reinterpret_cast<const std::uint8_t*>(img.data()),
                                    static_cast<std::int32_t>(img.size()), caption, nullptr);
               }}}) {
    SetUp();
    CRetryOffer offer;
    offer.After(out);
    ASSERT_TRUE(offer.Available()) << c.name;
    c.apply();
    EXPECT_FALSE(offer.Available()) << c.name;
  }
}

// ---- a report read back ----------------------------------------------------------------

std::string Report(const std::vector<std::string>& rows, const std::string& sep = ",",
                   const std::vector<std::string>& columns = ReportColumns()) {
  std::string csv;
  bool first = true;
  for (const auto& c : columns) {
    if (!first) csv += sep;
    csv += c;
    first = false;
  }
  csv += "\r\n";
  for (const auto& r : rows) csv += r + "\r\n";
  return csv;
}

// address,outcome,device_type,answered_by,answer_address,link,matches_image,seconds,reason,
// load_address,load_link,run,started,port,firmware_type,firmware_version,firmware_size,
// firmware_sha256,firmware_file,checksum,checksum_elsewhere
std::string EarlierLoadRow(int address, const char* outcome, const char* reason = "") {
  return std::to_string(address) + "," + outcome + ",,,,,,1.00,\"" + reason +
         "\",,,load,2026-12-17 09:00:30,/dev/ttyUSB0,0x0600,0x0016,15968,abc123,";
}
std::string LoadRow(int address, const char* outcome, const char* reason = "") {
  return EarlierLoadRow(address, outcome, reason) + ",,";
}

TEST(ReportRetry, ReadsFailedAndNotRunRowsWithThePortAndTheFirmware) {
  sReportRetry r;
  ASSERT_EQ(ReadReportForRetry(Report({LoadRow(1, "loaded"), LoadRow(2, "skipped"),
                                       LoadRow(4, "failed", "Сбой на шаге «Запись страницы 3 из 16»."),
                                       LoadRow(5, "not_run", "Не обработан: процесс отменён.")}),
                               r),
            eReportRetry::Ok);
  EXPECT_EQ(r.Addresses, (std::vector<int>{4, 5}));
  EXPECT_EQ(r.Port, "/dev/ttyUSB0");
  EXPECT_EQ(r.FwSha256, "abc123");
}

// A report kept from before the checksum columns still gives its second pass.
TEST(ReportRetry, AReportWithoutTheChecksumColumnsIsReadToo) {
  sReportRetry r;
  ASSERT_EQ(ReadReportForRetry(
                Report({EarlierLoadRow(1, "loaded"), EarlierLoadRow(3, "failed")}, ",", EarlierReportColumns()), r),
            eReportRetry::Ok);
  EXPECT_EQ(r.Addresses, std::vector<int>{3});
  // Rows must match their header: today's rows under the old header are not ours.
  EXPECT_EQ(ReadReportForRetry(Report({LoadRow(3, "failed")}, ",", EarlierReportColumns()), r),
            eReportRetry::NotOurs);
}

TEST(ReportRetry, TheWindowsSpreadsheetFormIsReadToo) {
  // The quoted reason keeps its own separators.
  const std::string row = "7;failed;;;;;;1,00;\"a; b, c\";;;load;2026-12-17 09:00:30;COM3;0x0600;0x0016;15968;abc123;;0x1234;";
  sReportRetry r;
  ASSERT_EQ(ReadReportForRetry("\xEF\xBB\xBF" + Report({row}, ";"), r), eReportRetry::Ok);
  EXPECT_EQ(r.Addresses, std::vector<int>{7});
  EXPECT_EQ(r.Port, "COM3");
}

// ---- every report this program writes, read back for a second pass ---------------------

// A line as a load run leaves it: loaded, skipped, a failure at the standard address (a link
// with a decimal in it), one never reached, one more failure settled by a second pass; a firmware
// file whose name holds both separators and a quote.
std::vector<sAddressRecord> LineRecords(const char* kind = "load") {
  sRunInfo run;
  run.Kind = kind;
  run.Started = "2026-12-17 09:00:30";
  run.Port = "COM7";
  run.FwDevId = 0x0600;
  run.FwVersion = 0x0016;
  run.FwSize = 15968;
  run.FwSha256 = "5d41402abc4b2a76b9719d911017c592";
  run.FwFile = "C:\\fw\\датчик; v2, \"new\".bin";
  auto record = [&](int address, eAddrOutcome outcome, const char* reason, int pass) {
    sAddressRecord r;
    r.Address = address;
    r.Outcome = outcome;
    r.Reason = reason;
    r.Seconds = outcome == eAddrOutcome::NotRun ? 0.0 : 12.345;
    r.Run = run;
    r.Pass = pass;
    return r;
  };
  sAddressRecord loaded = record(3, eAddrOutcome::Loaded, "", 1);
  loaded.HaveDevId = true;
  loaded.DevId = 0x0600;
  loaded.AnswerAddress = 3;
  loaded.BaudRate = 250000;
  loaded.Parity = 1;
  loaded.LoadAddress = 3;
  loaded.LoadBaudRate = 250000;
  loaded.LoadParity = 1;
  loaded.HaveChecksum = true;
  loaded.Checksum = 0x1A2B;
  sAddressRecord failed = record(11, eAddrOutcome::Failed, "Сбой на шаге «Запись страницы 3 из 16»; нет ответа.", 2);
  failed.AnswerAddress = 247;
  failed.ByBootloader = true;
  failed.BaudRate = 19200;
  failed.Parity = 2;
  failed.StopBits = 1;  // "1.5": the decimal separator inside a field
  return {loaded, record(5, eAddrOutcome::Skipped, "Тип датчика 0x0700, ПО для 0x0600: пропущен.", 1),
          record(7, eAddrOutcome::Failed, "Датчик не отвечает", 1), failed,
          record(9, eAddrOutcome::NotRun, kCancelledReason, 1)};
}

// Each line of a text without its last `cells` fields (fields that hold no separator).
std::string WithoutLastCells(std::string text, char sep, int cells) {
  std::string out;
  for (const std::string& line : testkit::Split(text, '\n')) {
    if (line.empty()) continue;
    std::string l = line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
    for (int i = 0; i < cells; ++i) l.erase(l.rfind(sep));
    out += l + "\r\n";
  }
  return out;
}
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}
const std::string kBom = "\xEF\xBB\xBF";

TEST(ReportRetry, EveryFormTheWritersWriteIsReadBack) {
  const std::vector<sAddressRecord> line = LineRecords();
  struct Form {
    std::string name, text;
  };
  std::vector<Form> forms;
  // The machine's, as --report writes it, and as it was before the checksum columns.
  const std::string machine = RecordsCsv(line);
  forms.push_back({"--report", machine});
  forms.push_back({"--report before the checksums", WithoutLastCells(machine, ',', 2)});
  // The spreadsheet's with every pair of separators a locale gives it (';' beside a decimal comma,
  // ',' beside a point, and the other two a Windows user may set); '|' stands for any other list
  // separator the Windows locale may have.
  for (const auto& [list, decimal] : std::vector<std::pair<char, char>>{{';', ','}, {',', '.'}, {';', '.'}, {',', ','}, {'|', ','}}) {
    const std::string sheet = SpreadsheetCsv(line, list, decimal);
    const std::string seps = std::string("'") + list + "' '" + decimal + "'";
    ASSERT_EQ(sheet.rfind(kBom + "Адрес" + list + "Итог" + list, 0), 0u) << seps;
    forms.push_back({"spreadsheet " + seps, sheet});
    // As the window wrote it before the pass column, and before the checksums too, when its
    // column names went out unquoted ("Размер ПО, байт" split in two where ',' separates).
    const std::string noPass = WithoutLastCells(sheet, list, 1);
    forms.push_back({"spreadsheet without the pass " + seps, noPass});
    forms.push_back({"spreadsheet before the checksums " + seps,
                     Replaced(WithoutLastCells(noPass, list, 2), "\"Размер ПО, байт\"", "Размер ПО, байт")});
  }
  // The files as the front ends write them: the machine's, and the spreadsheet's of this locale.
  const std::string path = testkit::TempPath("seedflash-report-forms.csv");
  for (eReportForm form : {eReportForm::Machine, eReportForm::Spreadsheet}) {
    ASSERT_TRUE(WriteReportFile(path, line, form));
    forms.push_back({form == eReportForm::Machine ? "machine file" : "spreadsheet file", testkit::ReadFile(path)});
  }
  std::remove(path.c_str());
  EXPECT_EQ(forms[forms.size() - 2].text, machine);
  EXPECT_EQ(forms.back().text, SpreadsheetCsv(line, LocaleListSeparator(), LocaleDecimalSeparator()));

  // A file passed on may lose the byte-order mark or the CR of its line ends.
  const std::size_t written = forms.size();
  for (std::size_t i = 0; i < written; ++i) {
    const Form f = forms[i];
    const std::string bare = f.text.rfind(kBom, 0) == 0 ? f.text.substr(kBom.size()) : kBom + f.text;
    forms.push_back({f.name + (f.text.rfind(kBom, 0) == 0 ? ", no byte-order mark" : ", a byte-order mark"), bare});
    forms.push_back({f.name + ", LF", Replaced(f.text, "\r\n", "\n")});
  }

  for (const Form& f : forms) {
    sReportRetry r;
    ASSERT_EQ(ReadReportForRetry(f.text, r), eReportRetry::Ok) << f.name << "\n" << f.text;
    EXPECT_EQ(r.Addresses, (std::vector<int>{7, 11, 9})) << f.name;  // in the report's order
    EXPECT_EQ(r.Port, "COM7") << f.name;
    EXPECT_EQ(r.FwSha256, "5d41402abc4b2a76b9719d911017c592") << f.name;
    EXPECT_EQ(r.FwFile, "C:\\fw\\датчик; v2, \"new\".bin") << f.name;
  }

  // Either form of a census, and a line with nothing left, is refused as the machine's is.
  std::vector<sAddressRecord> done = line;
  for (auto& d : done)
    if (d.Outcome != eAddrOutcome::Skipped) d.Outcome = eAddrOutcome::Loaded;
  std::vector<sAddressRecord> census = LineRecords("census");
  for (auto& c : census) c.Outcome = c.Outcome == eAddrOutcome::Loaded ? eAddrOutcome::Found : eAddrOutcome::None;
  census.back().Outcome = eAddrOutcome::NotRun;
  const std::string sheetNoPass = WithoutLastCells(SpreadsheetCsv(line, ',', '.'), ',', 1);
  auto head = [](const std::string& t) { return t.substr(0, t.find('\n') + 1); };
  auto body = [](const std::string& t) { return t.substr(t.find('\n') + 1); };
  for (const auto& [name, text, want] :
       std::vector<std::tuple<std::string, std::string, eReportRetry>>{
           {"machine census", RecordsCsv(census), eReportRetry::NotALoadRun},
           {"spreadsheet census", SpreadsheetCsv(census, ';', ','), eReportRetry::NotALoadRun},
           {"machine, all loaded", RecordsCsv(done), eReportRetry::NothingToRetry},
           {"spreadsheet, all loaded", SpreadsheetCsv(done, ',', '.'), eReportRetry::NothingToRetry},
           // A machine header over the spreadsheet's words, and the other way round, is no report
           // of ours.
           {"machine header, Russian rows", head(machine) + body(sheetNoPass), eReportRetry::NotOurs},
           {"Russian header, machine rows", head(sheetNoPass) + body(machine), eReportRetry::NotOurs},
       }) {
    sReportRetry r;
    EXPECT_EQ(ReadReportForRetry(text, r), want) << name << "\n" << text;
  }
}

// A report of one bus or of several, in both forms: each port's own addresses, each once, none
// that a row of its port shows settled; the ports in the order they first appear.
TEST(ReportRetry, GivesEachPortItsOwnAddresses) {
  auto row = [](const char* port, int address, eAddrOutcome outcome) {
    sAddressRecord r;
    r.Address = address;
    r.Outcome = outcome;
    r.Run.Kind = "load";
    r.Run.Port = port;
    r.Run.FwSha256 = "abc123";
    if (outcome == eAddrOutcome::Loaded || outcome == eAddrOutcome::Skipped) r.AnswerAddress = address;
    return r;
  };
  using O = eAddrOutcome;
  const char* const a = "/dev/ttyUSB0";
  const char* const b = "/dev/ttyUSB1";
  struct Case {
    const char* name;
    std::vector<sAddressRecord> rows;
    std::vector<std::pair<std::string, std::vector<int>>> ports;
    std::vector<int> addresses;  // the one-port view
    std::vector<std::string> named, heard;
  };
  for (const Case& c : std::vector<Case>{
           {"one port", {row(a, 1, O::Loaded), row(a, 4, O::Failed), row(a, 2, O::NotRun)}, {{a, {4, 2}}}, {4, 2}, {a}, {a}},
           {"two ports",
            {row(a, 1, O::Loaded), row(a, 3, O::Failed), row(b, 1, O::Skipped), row(b, 5, O::NotRun), row(a, 4, O::NotRun),
             row(b, 2, O::Failed)},
            {{a, {3, 4}}, {b, {5, 2}}},
            {3, 4, 5, 2},
            {a, b},
            {a, b}},
           // The same address on two buses is two sensors: each bus keeps it.
           {"one address on both ports", {row(b, 3, O::Failed), row(a, 3, O::Failed)}, {{b, {3}}, {a, {3}}}, {3}, {b, a}, {}},
           {"an address listed twice on one port",
            {row(a, 3, O::Failed), row(a, 5, O::Failed), row(a, 3, O::NotRun), row(b, 3, O::Failed), row(b, 3, O::Failed)},
            {{a, {3, 5}}, {b, {3}}},
            {3, 5},
            {a, b},
            {}},
           // Reports joined by hand: a row of the port saying loaded or skipped wins, before or after;
           // on another port it settles nothing.
           {"settled by another row of its port",
            {row(a, 3, O::Failed), row(a, 4, O::Skipped), row(b, 3, O::Failed), row(a, 3, O::Loaded), row(a, 4, O::Failed),
             row(a, 6, O::Failed)},
            {{a, {6}}, {b, {3}}},
            {6, 3},
            {a, b},
            {a}},
           {"a port with nothing left is named but not retried",
            {row(a, 1, O::Loaded), row(b, 2, O::Failed)},
            {{b, {2}}},
            {2},
            {a, b},
            {a}},
       }) {
    for (const auto& [form, text] : std::vector<std::pair<std::string, std::string>>{
             {"machine", RecordsCsv(c.rows)}, {"spreadsheet", SpreadsheetCsv(c.rows, ';', ',')}}) {
      const std::string what = std::string(c.name) + ", " + form;
      sReportRetry r;
      ASSERT_EQ(ReadReportForRetry(text, r), eReportRetry::Ok) << what << "\n" << text;
      std::vector<std::pair<std::string, std::vector<int>>> ports;
      for (const auto& p : r.Ports) ports.emplace_back(p.Port, p.Addresses);
      EXPECT_EQ(ports, c.ports) << what;
      EXPECT_EQ(r.Addresses, c.addresses) << what;
      EXPECT_EQ(r.ReportPorts, c.named) << what;
      EXPECT_EQ(r.Port, c.rows.front().Run.Port) << what;
      for (const std::string& p : {std::string(a), std::string(b)})
        EXPECT_EQ(r.LineHeardOn(p), std::find(c.heard.begin(), c.heard.end(), p) != c.heard.end()) << what << " " << p;
      EXPECT_EQ(r.LineHeard, !c.heard.empty()) << what;
    }
  }
  // Every address of every port settled: nothing to retry, however many ports.
  sReportRetry r;
  EXPECT_EQ(ReadReportForRetry(RecordsCsv({row(a, 3, O::Failed), row(b, 2, O::Loaded), row(a, 3, O::Loaded)}), r),
            eReportRetry::NothingToRetry);
  EXPECT_TRUE(r.Ports.empty());
}

// A report whose rows show sensors answering tells the second pass that the line worked.
TEST(ReportRetry, SaysWhetherTheLineWasHeard) {
  std::string typeRead = LoadRow(3, "failed", "Процесс загрузки прошивки в устройство завершен с ошибкой.");
  typeRead.replace(typeRead.find("3,failed,,,,"), 12, "3,failed,0x0600,application,3,");
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    bool heard;
  };
  for (const Case& c : {
           Case{"one loaded", {LoadRow(1, "loaded"), LoadRow(2, "failed", "Сбой! Нет связи.")}, true},
           Case{"one skipped", {LoadRow(2, "failed", "Сбой! Нет связи."), LoadRow(7, "skipped")}, true},
           Case{"a type read where the load failed", {typeRead}, true},
           Case{"all silent", {LoadRow(1, "failed", "Сбой! Нет связи."), LoadRow(2, "not_run")}, false},
       }) {
    sReportRetry r;
    ASSERT_EQ(ReadReportForRetry(Report(c.rows), r), eReportRetry::Ok) << c.name;
    EXPECT_EQ(r.LineHeard, c.heard) << c.name;
  }
}

TEST(ReportRetry, RefusalsSayWhy) {
  std::string census = LoadRow(3, "not_run");
  census.replace(census.find(",load,"), 6, ",census,");
  struct Case {
    const char* name;
    std::string text;
    eReportRetry want;
  };
  for (const Case& c : {
           Case{"empty file", "", eReportRetry::NotOurs},
           Case{"header only", Report({}), eReportRetry::NotOurs},
           Case{"another table", "a,b,c\r\n1,2,3\r\n", eReportRetry::NotOurs},
           Case{"a column missing", Report({LoadRow(1, "failed")}).substr(8), eReportRetry::NotOurs},
           Case{"a short row", Report({"4,failed,,"}), eReportRetry::NotOurs},
           Case{"an address out of range", Report({LoadRow(300, "failed")}), eReportRetry::NotOurs},
           Case{"an unknown outcome", Report({LoadRow(4, "maybe")}), eReportRetry::NotOurs},
           Case{"a census", Report({census}), eReportRetry::NotALoadRun},
           Case{"everything loaded or skipped", Report({LoadRow(1, "loaded"), LoadRow(2, "skipped")}),
                eReportRetry::NothingToRetry},
       }) {
    sReportRetry r;
    EXPECT_EQ(ReadReportForRetry(c.text, r), c.want) << c.name;
    EXPECT_TRUE(r.Addresses.empty()) << c.name;  // none of these is Ok
    EXPECT_TRUE(r.Ports.empty()) << c.name;
  }
}

}  // namespace
