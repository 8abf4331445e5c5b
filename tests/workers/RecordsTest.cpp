// The bus census, the per-address records of a run and a census, and the frame trace, over a
// virtual bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/AboutUnit.h"
#include "common/PlatformUnit.h"
#include "run/CensusUnit.h"
#include "run/TraceSessionUnit.h"
#include "testkit/RunFixture.h"

namespace {

// An empty string gives an empty list. Quotes mean nothing here, so a quoted CSV cell that holds a
// comma comes apart.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline reports no field after a final separator, so "a,b," would give two cells. Adding the
  // empty third keeps the column count right for rows whose last cell, the reason, is empty.
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// CSV rows without the seconds column, which depends on the machine.
std::vector<std::string> RowsWithoutSeconds(const std::string& csv) {
  // Column 7, counted from 0, is the seconds. The header loses its cell the same way, which is why
  // the expected headers below go from matches_image straight to reason. A comma inside a reason
  // does no harm: the reason comes after column 7, and its parts are joined again with the same
  // comma.
  std::vector<std::string> rows;
  for (const auto& line : Split(csv, '\n')) {
    // The newline that ends the CSV leaves an empty last element, which is not a row.
    if (line.empty()) continue;
    auto cells = Split(line, ',');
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
    // The base runs first, so the override below has the last word. With LogDebug off the load
    // worker writes no lines of its own, and the log holds what the run or the census reports.
    RunFixture::SetUp();
    sProtoSettings.LogDebug = false;
  }
  std::vector<std::string> Bodies() const { return view_.log.bodies(); }
  // A line of the log, whatever empty lines follow it.
  bool Logged(const std::string& body) const {
    // Each body is copied because its trailing newlines are cut off before the comparison. The
    // empty() check has to come first: back() on an empty string is undefined, and a body may
    // consist of newlines alone.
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
  // The counts overlap: the 2 found are the 1 matching plus the 1 of another type. With the 1
  // silent address they make up the 3 addresses asked, and that silent one is enough to make
  // AllAnswered() false.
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
  // A category with members lists their addresses in brackets; an empty one shows the bare 0.
  for (const char* line : {"  Найдено: 2 (1, 2)", "  Подходят: 1 (1)", "  Другой тип: 1 (2)", "  В загрузчике: 0",
                           "  Нет ответа: 1 (3)"})
    EXPECT_TRUE(Logged(line)) << line << "\n" << view_.log.text();
  // These two are compared whole, without Logged(), so the newline closing the last line is
  // checked too, as is their place at the very start and end of the log.
  EXPECT_EQ(Bodies().front(), "---------- Опрос шины ----------");
  EXPECT_EQ(Bodies().back(), "---------- Конец опроса -----------\n");
  // Nothing was loaded, and the controls are back as before.
  EXPECT_EQ(bus_.Report(1).bootEntries, 0);
  EXPECT_TRUE(view_.inputsEnabled);
  EXPECT_FALSE(view_.progressVisible);
  EXPECT_FALSE(view_.cancelVisible);

  // A silent address fills just the outcome and the reason: five empty cells stand between them
  // once the seconds are gone.
  EXPECT_EQ(RowsWithoutSeconds(RecordsCsv(out.Records)),
            (std::vector<std::string>{
                "address,outcome,device_type,answered_by,answer_address,link,matches_image,reason",
                "1,found,0x0600,application,1,250000 odd 1,yes,",
                "2,found,0x0700,application,2,250000 odd 1,no,",
                "3,none,,,,,,Нет ответа.",
            }));
}

TEST_F(Records, CensusPointsOutASensorInItsBootloaderAtTheStandardAddress) {
  // The sensor belongs to address 4 but listens at the standard address 1 and at 19200, so neither
  // a request to address 4 nor one at 250000 baud can reach it.
  auto stuck = Sensor(4);
  stuck.startInBootloader = true;
  stuck.bootAddress = seedsim::BootAddress::Standard;
  stuck.boot.baud = 19200;
  StartBus({stuck});
  UseBus();
  const sCensusOutcome out = RunBusCensus(view_, 4, 4, 1, timing_);
  ASSERT_EQ(out.Records.size(), 1u);
  const sAddressRecord& r = out.Records[0];
  // The record stays under the address that was asked, 4, while AnswerAddress holds the one that
  // replied, 1.
  EXPECT_EQ(r.Outcome, eAddrOutcome::Found);
  EXPECT_TRUE(r.ByBootloader);
  EXPECT_EQ(r.AnswerAddress, 1);
  EXPECT_EQ(r.BaudRate, 19200);
  EXPECT_EQ(r.DevId, 0x0600);
  // One sensor counts in both totals, since being in the bootloader does not exclude a matching
  // type.
  EXPECT_EQ(out.InBootloader, 1);
  EXPECT_EQ(out.Matching, 1);
  EXPECT_TRUE(out.AllAnswered());
  EXPECT_TRUE(Logged(" Тип 0x0600, подходит. Ответил загрузчик по стандартному адресу 1, 19200 бод, нечёт, стоп-бит 1."))
      << view_.log.text();
  // The text is compared without its stamp but with both newlines. If several pieces matched, the
  // last one would decide the flag.
  bool pointedOut = false;
  for (const auto& p : view_.log.pieces())
    if (StripStamp(p.text) == " Датчик в загрузчике! Восстановите его в первую очередь.\n\n")
      pointedOut = p.color == clRed && (p.style & fsBold);
  EXPECT_TRUE(pointedOut) << view_.log.text();
  EXPECT_TRUE(Logged("  В загрузчике: 1 (4)"));
  // The searched text stops just before the seconds, so the row can be checked without removing
  // that column. The leading newline ties the 4 to the start of a row.
  EXPECT_NE(RecordsCsv(out.Records).find("\n4,found,0x0600,bootloader,1,19200 odd 1,yes,"), std::string::npos);
}

// With one attempt a silent address costs one request per stage of the identification.
TEST_F(Records, CensusTriesReplaceTheSettingForTheCensusOnly) {
  StartBus({});
  UseBus();
  // The setting differs from the 1 try passed to the census, so the number of requests shows which
  // of the two was used.
  sProtoSettings.ProtoTryCnt = 3;
  const sCensusOutcome out = RunBusCensus(view_, 3, 3, 1, timing_);
  EXPECT_EQ(out.Silent, 1);
  struct Stage {
    std::uint8_t address, function;
    std::int32_t baud;
  };
  // With nobody on the bus no stage ends the search early, so all six are seen. Function 0x03 goes
  // to the asked address alone, at the set speed and then at 19200. Function 0xFD goes to that
  // address and then to the standard address 1, first at 19200 and then at 250000.
  const std::vector<Stage> expected = {{3, 0x03, 250000}, {3, 0x03, 19200}, {3, 0xFD, 19200},
                                       {1, 0xFD, 19200},  {3, 0xFD, 250000}, {1, 0xFD, 250000}};
  const auto sent = Requests();
  // Six stages with one try each give six requests. The assertion also guards the loop below,
  // which indexes expected by the position in sent.
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes[0], expected[i].address) << i;
    EXPECT_EQ(sent[i].bytes[1], expected[i].function) << i;
    EXPECT_EQ(sent[i].baud, expected[i].baud) << i;
  }
  // The setting must read 3 again once the census is over, or later work would go on with a single
  // try.
  EXPECT_EQ(sProtoSettings.ProtoTryCnt.load(), 3);
}

TEST_F(Records, ReportOfTheExampleRun) {
  StartBus(ExampleBus());
  UseBus();
  const sRunOutcome out = RunSerialUpgrade(view_, 1, 3, true, timing_);
  // A run leaves matches_image empty, even for the sensor it loaded; the census is what fills that
  // column.
  EXPECT_EQ(RowsWithoutSeconds(RecordsCsv(out.Records)),
            (std::vector<std::string>{
                "address,outcome,device_type,answered_by,answer_address,link,matches_image,reason",
                "1,loaded,0x0600,application,1,250000 odd 1,,",
                "2,skipped,0x0700,application,2,250000 odd 1,,Другой тип датчика. Загрузка ПО не требуется.",
                "3,failed,,,,,,Сбой! Нет связи.",
            }));
  // The load took its time; the skip did not.
  ASSERT_EQ(out.Records.size(), 3u);
  EXPECT_GT(out.Records[0].Seconds, out.Records[1].Seconds);
}

// A load that reached a sensor through the standard address, while nobody answers at the
// address itself, is a failure; the record gives the log's reason.
TEST_F(Records, LoadThroughTheStandardAddressThatTheAddressDoesNotConfirm) {
  // The sensor's own address is 4, but the run covers only address 3. The standard address leads
  // the load to this sensor all the same, and afterwards nothing at address 3 can confirm it.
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
  // Only the beginning of the reason is fixed here; the check below then ties the full text to the
  // log, where the same line carries a leading space.
  EXPECT_EQ(r.Reason.rfind("ПО записано", 0), 0u) << r.Reason;
  EXPECT_TRUE(Logged(" " + r.Reason)) << view_.log.text();
}

TEST_F(Records, CancelLeavesTheRestNotRun) {
  StartBus({Sensor(1, 0x0700), Sensor(2, 0x0700)});
  UseBus();
  // The hook asks for the cancel as soon as the view enables it, which is while address 1 is being
  // handled. That address is still finished and gets its real outcome; the stop takes effect
  // before address 2. The hook stays set, so the census further down is cancelled in the same way.
  view_.onMessages = [](RecordingView& v) {
    if (v.cancelEnabled) RequestCancel(v);
  };
  const sRunOutcome run = RunSerialUpgrade(view_, 1, 3, true, timing_);
  EXPECT_EQ(RowsWithoutSeconds(RecordsCsv(run.Records)),
            (std::vector<std::string>{
                "address,outcome,device_type,answered_by,answer_address,link,matches_image,reason",
                "1,skipped,0x0700,application,1,250000 odd 1,,Другой тип датчика. Загрузка ПО не требуется.",
                "2,not_run,,,,,,",
                "3,not_run,,,,,,",
            }));
  // The seconds of a row never reached stay empty.
  EXPECT_NE(RecordsCsv(run.Records).find("\n2,not_run,,,,,,,\n"), std::string::npos);

  view_.log.clear();
  const sCensusOutcome census = RunBusCensus(view_, 1, 3, 0, timing_);
  EXPECT_TRUE(census.Cancelled);
  ASSERT_EQ(census.Records.size(), 3u);
  EXPECT_EQ(census.Records[0].Outcome, eAddrOutcome::Found);
  EXPECT_EQ(census.Records[1].Outcome, eAddrOutcome::NotRun);
  EXPECT_EQ(census.Records[2].Outcome, eAddrOutcome::NotRun);
  // A sensor does sit at address 2, so zero requests proves that neither the run nor the census
  // went on to it after the cancel.
  EXPECT_EQ(bus_.Report(2).requestsSeen, 0);
  EXPECT_FALSE(census.AllAnswered());
}

TEST_F(Records, PortThatCannotBeOpenedLeavesEveryAddressNotRun) {
  // No bus is started here: the path names no device, so opening the port is what fails.
  sProtoSettings.ComPort = "/dev/seedflash-no-such-port";
  const std::string reason = "Не удалось подключиться к COM-порту! Проверь настройки.";
  const sRunOutcome run = RunSerialUpgrade(view_, 5, 6, true, timing_);
  const sCensusOutcome census = RunBusCensus(view_, 5, 6, 0, timing_);
  EXPECT_TRUE(census.PortFailed);
  // Run and census must agree: one record for each address of the range, in order, each carrying
  // the port's reason instead of an empty one.
  for (const auto* records : {&run.Records, &census.Records}) {
    ASSERT_EQ(records->size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ((*records)[i].Address, 5 + i);
      EXPECT_EQ((*records)[i].Outcome, eAddrOutcome::NotRun);
      EXPECT_EQ((*records)[i].Reason, reason);
    }
  }
}

TEST(RecordsCsv, QuotesWhatCsvNeedsQuoted) {
  sAddressRecord r;
  r.Address = 7;
  r.Outcome = eAddrOutcome::Failed;
  // Seconds are written with two decimals, so 1.234 becomes 1.23.
  r.Seconds = 1.234;
  r.Reason = "a, \"b\"";
  // A cell with a comma or a quote is put in quotes and its inner quotes are doubled. Fields never
  // set in the record come out empty, not as zeros.
  EXPECT_EQ(RecordsCsv({r}),
            "address,outcome,device_type,answered_by,answer_address,link,matches_image,seconds,reason\n"
            "7,failed,,,,,,1.23,\"a, \"\"b\"\"\"\n");
  // The leading space and the trailing newline belong to the log line and are cut from the reason;
  // a line of nothing but a newline gives an empty reason.
  EXPECT_EQ(ReasonText(" Сбой! Нет связи.\n"), "Сбой! Нет связи.");
  EXPECT_EQ(ReasonText("\n"), "");
}

// ---- frame trace ----

std::string TempPath(const char* name) {
  // The process id keeps test processes running at the same time from writing to one file.
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line ends as they were written. A file that cannot be opened reads as an
  // empty string, so the comparison in the test fails instead of the read.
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

// A line is a stamp, a direction, the link in square brackets if it changed, then the frame's
// bytes in hex. Lines starting with # are the header and are skipped; the stamp is read and
// dropped.
std::vector<TraceLine> ParseTrace(const std::string& text) {
  std::vector<TraceLine> out;
  for (const auto& line : Split(text, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string stamp, dir, word;
    in >> stamp >> dir;
    TraceLine t{dir == ">", "", {}};
    while (in >> word) {
      if (word[0] == '[') {
        // The link contains spaces, so "[19200 even 2]" arrives as three words. They are joined
        // until one ends with the bracket, which is then removed, leaving "19200 even 2".
        t.link = word.substr(1);
        while (t.link.back() != ']' && in >> word) t.link += " " + word;
        t.link.pop_back();
      } else {
        // stoul throws on a word that is not hex, so a malformed trace line fails the test and is
        // not passed over.
        t.bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
      }
    }
    out.push_back(t);
  }
  return out;
}

TEST_F(Records, TraceOfALoadRunIsWhatTheBusSaw) {
  StartBus(ExampleBus());
  UseBus();
  const std::string path = TempPath("seedflash-trace");
  CTraceSession trace;
  ASSERT_TRUE(trace.Start(path, "load run", &view_.log));
  EXPECT_TRUE(Logged("Трасса обмена пишется в файл: " + path));
  const sRunOutcome out = RunSerialUpgrade(view_, 1, 3, true, timing_);
  // The trace has to be finished before the file is read, so that everything recorded is in it; it
  // must also no longer be the active trace.
  trace.Finish();
  EXPECT_EQ(out.Loaded, 1);
  EXPECT_EQ(ActiveFrameTrace(), nullptr);

  const std::string text = ReadFile(path);
  // The text is already in memory, so the file goes now, before a failing assertion below could
  // leave it behind.
  std::filesystem::remove(path);
  EXPECT_EQ(text.rfind("# seedflash " + UtilityVersion() + " frame trace, load run, started ", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("# firmware: device type 0x0600, version 0x"), std::string::npos);
  EXPECT_NE(text.find("# port: " + bus_.PortPath() + "\n"), std::string::npos);

  const auto lines = ParseTrace(text);
  std::vector<std::vector<std::uint8_t>> sent, received;
  std::vector<std::string> linkOfSent;
  std::string link;
  for (const auto& l : lines) {
    // The trace names the link only when it changes, so the last one seen is carried forward to
    // every request. The bus records its line settings with each frame, and this makes the two
    // lists comparable.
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
  for (const auto& f : bus_.Frames()) {
    if (f.toSensor) {
      busIn.push_back(f.bytes);
      // Parity 1 is odd and stop-bit code 0 means one stop bit. Any other parity becomes "?",
      // which matches nothing in the trace and so shows up as a difference.
      busLink.push_back(std::to_string(f.line.baud) + (f.line.parity == 1 ? " odd " : " ? ") +
                        (f.line.stopBits == 0 ? "1" : "2"));
    } else {
      busOut.push_back(f.bytes);
    }
  }
  // Without this, two empty lists would compare equal and the test would pass with nothing sent.
  ASSERT_GT(busIn.size(), 20u);  // a whole image went across
  // Each direction is compared as its own sequence: content and order within it are checked, the
  // interleaving of requests and replies is not.
  EXPECT_EQ(sent, busIn);
  EXPECT_EQ(received, busOut);
  EXPECT_EQ(linkOfSent, busLink);
}

// Recording never touches the file; only a flush between exchanges does.
TEST(FrameTrace, WritesOnlyWhenFlushed) {
  const std::string path = TempPath("seedflash-trace-unit");
  CFrameTrace trace;
  ASSERT_TRUE(trace.Open(path, {"head"}));
  trace.NoteLink(19200, 2, 2);
  // Request and reply hold the same bytes, so only the direction mark can tell their lines apart.
  const std::uint8_t req[] = {0x01, 0x02, 0x17}, rep[] = {0x01, 0x02, 0x17};
  trace.Exchange(GetTickCountMs(), req, 3, GetTickCountMs(), rep, 3);
  // The reply buffer is passed again but with length 0; the length alone says that nobody
  // answered.
  trace.Exchange(GetTickCountMs(), req, 3, GetTickCountMs(), rep, 0);
  // Opening has already put the header on disk, while both exchanges are still held in memory.
  EXPECT_EQ(ReadFile(path), "# head\n");
  trace.Flush();
  const auto lines = ParseTrace(ReadFile(path));
  // Two lines come from the answered exchange and one from the unanswered one. The link noted
  // beforehand appears on the first line only.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].sent);
  EXPECT_EQ(lines[0].link, "19200 even 2");
  EXPECT_FALSE(lines[1].sent);
  EXPECT_EQ(lines[1].link, "");
  EXPECT_EQ(lines[1].bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0x17}));
  EXPECT_TRUE(lines[2].sent);  // a request nobody answered has no reply line
  trace.Close();
  std::filesystem::remove(path);
  EXPECT_FALSE(trace.Open("/nonexistent-dir/trace.txt", {}));
}

}  // namespace
