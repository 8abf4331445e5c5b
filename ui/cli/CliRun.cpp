#include "ui/cli/CliRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "common/UiRulesUnit.h"
#include "link/ComPortUnit.h"
#include "proto/FrameTraceUnit.h"
#include "run/CensusUnit.h"
#include "run/RetryUnit.h"
#include "run/RunRecordUnit.h"
#include "run/TraceSessionUnit.h"
#include "run/UpgradeRunUnit.h"
#include "ui/cli/BusesRun.h"
#include "ui/cli/ConsoleUnit.h"
#include "ui/cli/TerminalLog.h"

int CliUsage(const std::string& error) {
  ConsolePrintf(stderr, "seedflash-cli: %s\nСправка: seedflash-cli --help\n", error.c_str());
  return 2;
}

namespace {

std::atomic<int> gInterrupts{0};

// The report: written once, by the run's end or by a stop at once, never by both.
std::mutex gReportMutex;
std::string gReportPath;
eReportForm gReportForm = eReportForm::Machine;
bool gReportWritten = false;
// The records of the one-bus run under way, for a stop at once.
CRunJournal gJournal;

std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The absolute path a name will write to. A link to a file not there yet (an output the run
// is about to create) leads to that file: weakly_canonical alone would keep the link's name.
std::filesystem::path WrittenPath(std::filesystem::path p, std::error_code& ec) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code lec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, lec)) || lec) break;
    const std::filesystem::path target = std::filesystem::read_symlink(p, lec);
    if (lec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return std::filesystem::weakly_canonical(p, ec);
}

// The same file: the same one on disk where both exist, else the same absolute path.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(FsPath(a), FsPath(b), ec) && !ec) return true;
  const auto ca = WrittenPath(FsPath(a), ec);
  if (ec) return false;
  const auto cb = WrittenPath(FsPath(b), ec);
  return !ec && ca == cb;
}

// Whether the report can be written at the end: an existing file must take writing, a new
// one needs a writable folder. Nothing is changed on disk.
bool ReportWritable(const std::string& path, std::string& why) {
  switch (FileKind(path)) {
    case eFileKind::Directory: why = "это папка"; return false;
    case eFileKind::Other: return true;  // a device or a pipe the user chose, e.g. /dev/stdout
    case eFileKind::Regular:
      if (std::FILE* f = OpenFile(path, "ab")) {
        std::fclose(f);
        return true;
      }
      why = "файл закрыт для записи";
      return false;
    case eFileKind::Missing: break;
  }
  const std::u8string parent = FsPath(path).parent_path().u8string();
  const std::string dir = parent.empty() ? std::string(".") : std::string(parent.begin(), parent.end());
  if (FileKind(dir) != eFileKind::Directory) {
    why = "папки «" + dir + "» нет";
    return false;
  }
  if (!IsDirWritable(dir)) {
    why = "в папку «" + dir + "» нельзя писать";
    return false;
  }
  return true;
}

// The outputs may destroy nothing of the run's own: refused before anything is sent.
int CheckOutputs(const std::string& report, const std::string& trace, const std::string& firmware,
                 const std::string& config) {
  struct Output {
    const char* option;
    const std::string& path;
  };
  for (const Output& o : {Output{"--report", report}, Output{"--trace", trace}}) {
    if (o.path.empty()) continue;
    if (!firmware.empty() && SameFile(o.path, firmware))
      return CliUsage(std::string(o.option) + ": «" + o.path + "» — это файл прошивки, он был бы затёрт");
    if (SameFile(o.path, config))
      return CliUsage(std::string(o.option) + ": «" + o.path + "» — это файл настроек, он был бы затёрт");
  }
  if (!report.empty() && !trace.empty() && SameFile(report, trace))
    return CliUsage("--report и --trace указывают на один файл «" + report + "»");
  std::string why;
  if (!report.empty() && !ReportWritable(report, why))
    return CliUsage("--report: отчёт «" + report + "» не записать: " + why);
  return 0;
}

// The trace of the run under way, for a stop at once.
std::atomic<CFrameTrace*> gTrace{nullptr};

// A stop at once (second Ctrl-C, SIGHUP, closed console), on the thread that took it: what is
// known goes to disk before the program ends.
void WriteWhatIsKnown() {
  if (CFrameTrace* trace = gTrace.load()) trace->Flush();
  FlushBusTraces();
  // The run's end may be writing it (to a pipe nobody reads, even): do not wait for ever. Tries
  // rather than a timed lock, which thread checkers cannot follow.
  std::unique_lock<std::mutex> lock(gReportMutex, std::defer_lock);
  for (int i = 0; i < 200 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!lock.owns_lock() || gReportPath.empty() || gReportWritten) return;
  const std::vector<sAddressRecord> records = BusesRunning() ? BusesSnapshot() : gJournal.Snapshot();
  if (records.empty()) return;  // no run had started
  WriteReportFile(gReportPath, records, gReportForm);
  gReportWritten = true;
}

class CliView : public IRunView {
public:
  CliView(TerminalLog& log, bool bar, std::atomic<bool>& cancel) : log_(log), bar_(bar), cancel_(cancel) {
    log_.BeforeWrite = [](void* self) { static_cast<CliView*>(self)->ClearBar(); };
    log_.BeforeWriteArg = this;
  }
  void SetInputsEnabled(bool) override {}
  void SetProgressVisible(bool visible) override {
    visible_ = visible;
    if (!visible) ClearBar();
  }
  void SetProgress(int percent) override {
    if (percent == percent_ && shown_) return;
    percent_ = percent;
    DrawBar();
  }
  void SetCancelVisible(bool) override {}
  void SetCancelEnabled(bool) override {}
  void ProcessMessages() override {
    if (gInterrupts > 0 && !cancelled_) {
      cancelled_ = true;
      ClearBar();
      ConsoleWrite(stderr, "seedflash-cli: cancelling after the current address (Ctrl-C again to stop at once)\n");
      RequestCancel(*this, cancel_);
    }
    CheckSynchronize();
    DrawBar();
  }
  ILogView& Log() override { return log_; }

private:
  void DrawBar() {
    if (!bar_ || !visible_) return;
    const int width = 30, filled = percent_ * width / 100;
    ConsolePrintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                 percent_);
    std::fflush(stderr);
    shown_ = true;
  }
  void ClearBar() {
    if (!bar_ || !shown_) return;
    ConsoleClearLine(stderr);
    std::fflush(stderr);
    shown_ = false;
  }
  TerminalLog& log_;
  bool bar_;
  std::atomic<bool>& cancel_;
  bool visible_ = false, shown_ = false, cancelled_ = false;
  int percent_ = 0;
};

// Before anything is sent: a trace that cannot be created or written is a wrong argument.
bool StartTrace(CTraceSession& session, const std::string& path, const char* what, sRunBus& run, int tries) {
  if (path.empty()) return true;
  if (session.Start(path, what, nullptr, run, tries) && !session.Failed()) {
    session.HandTo(run);
    return true;
  }
  session.Finish();
  ConsolePrintf(stderr, "seedflash-cli: --trace: не удалось записать трассу обмена в «%s»\n", path.c_str());
  return false;
}

bool FinishTrace(CTraceSession& session, const std::string& path) {
  if (path.empty() || session.Finish()) return true;
  ConsolePrintf(stderr, "seedflash-cli: не удалось записать трассу обмена в «%s»\n", path.c_str());
  return false;
}

bool WriteReport(const std::string& path, const std::vector<sAddressRecord>& records) {
  if (path.empty()) return true;
  std::lock_guard<std::mutex> lock(gReportMutex);
  if (gReportWritten) return true;
  gReportWritten = true;
  if (WriteReportFile(path, records, gReportForm)) return true;
  ConsolePrintf(stderr, "seedflash-cli: не удалось записать отчёт в «%s»\n", path.c_str());
  return false;
}

// What the options make of one run, beyond its addresses: everything is the run's own, the
// process settings only read (config.ini) and never written.
struct sCliRun {
  std::string Port;
  CFixedProtoSettings Settings;
  sRunFirmware Firmware;
  std::string Caption;  // the load button's text, with the image's version
  std::string ChecksumBook;
  sRunTiming Timing;
  sRunPass Pass;
  std::vector<int> List;  // a typed list or a second pass's addresses, run instead of a range
  // The buses of a run over several; for a second pass over several, each one's own addresses
  // and pass beside them.
  std::vector<std::string> Ports;
  std::vector<std::vector<int>> PortLists;
  std::vector<sRunPass> PortPasses;
};

// The run's bus: its port, settings and image, the cancel Ctrl-C sets and the journal a stop at
// once writes out.
sRunBus OneBus(const sCliRun& run, std::atomic<bool>& cancel) {
  sRunBus bus;
  bus.Port = run.Port;
  bus.Settings = &run.Settings;
  bus.Firmware = run.Firmware;
  bus.Cancel = &cancel;
  bus.Journal = &gJournal;
  bus.ChecksumBook = run.ChecksumBook;
  return bus;
}

// first..last, or the list instead.
int LoadRun(CliView& view, const sCliRun& run, int first, int last, bool serial, const std::string& report,
            const std::string& trace, std::atomic<bool>& cancel) {
  sRunBus bus = OneBus(run, cancel);
  CTraceSession session;
  if (!StartTrace(session, trace, "load run", bus, 0)) return 2;
  gTrace = session.Trace();
  const sRunOutcome out = run.List.empty() ? RunSerialUpgrade(view, first, last, serial, run.Timing, bus, run.Pass)
                                           : RunAddressList(view, run.List, run.Timing, bus, run.Pass);
  gTrace = nullptr;
  const bool traced = FinishTrace(session, trace);
  const bool written = WriteReport(report, out.Records);
  return std::max(BusExitStatus(out), written && traced ? 0 : 1);
}

int Census(CliView& view, const sCliRun& run, int first, int last, int tries, const std::string& report,
           const std::string& trace, std::atomic<bool>& cancel) {
  sRunBus bus = OneBus(run, cancel);
  CTraceSession session;
  if (!StartTrace(session, trace, "bus census", bus, tries)) return 2;
  gTrace = session.Trace();
  const sCensusOutcome out = RunBusCensus(view, first, last, tries, run.Timing, bus);
  gTrace = nullptr;
  const bool traced = FinishTrace(session, trace);
  const bool written = WriteReport(report, out.Records);
  return std::max(BusExitStatus(out), written && traced ? 0 : 1);
}

// Makes FILE the image in use and names it on the first line of the output.
bool UseFirmwareFile(const std::string& path, std::string& caption) {
  std::string error;
  if (!UseFwFile(path, caption, error)) {
    ConsolePrintf(stderr, "seedflash-cli: %s\n", error.c_str());
    return false;
  }
  ConsolePrintf(stdout, "%s\n", DescribeFwFile(*FwFileInUse()).c_str());
  std::fflush(stdout);
  return true;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// --retry-failed: each port's addresses of the report to run again, on the report's port, or
// on the one --port names (a report of one port), or on NEW where --port OLD=NEW moves it. 0,
// or the exit status of a refusal.
int ReadRetryReport(const std::string& path, const sCliArgs& a, sCliRun& run) {
  std::string text;
  std::FILE* f = FileKind(path) == eFileKind::Regular ? OpenFile(path, "rb") : nullptr;
  if (!f) return CliUsage("--retry-failed: не удалось прочитать отчёт «" + path + "»");
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  sReportRetry r;
  switch (ReadReportForRetry(text, r)) {
    case eReportRetry::NotOurs:
      return CliUsage("--retry-failed: «" + path + "» — не отчёт о загрузке seedflash (нет его заголовка и строк)");
    case eReportRetry::NotALoadRun:
      return CliUsage("--retry-failed: «" + path + "» — отчёт опроса шины, а не загрузки ПО; повторять нечего");
    case eReportRetry::NothingToRetry:
      return CliUsage("--retry-failed: в отчёте «" + path +
                      "» нет адресов с failed или not_run: все загружены или пропущены, повторять нечего");
    case eReportRetry::Ok: break;
  }
  const std::string inUse = RunInfoForNow("load", run.Port, run.Firmware).FwSha256;
  if (r.FwSha256 != inUse && !a.AnyFirmware)
    return CliUsage("--retry-failed: отчёт «" + path + "» сделан с другой прошивкой (SHA-256 " +
                    (r.FwSha256.empty() ? std::string("не указан") : r.FwSha256) + "), а загружается SHA-256 " +
                    inUse + ". Выберите ту же прошивку (--firmware) или добавьте --any-firmware");

  // Where each of the report's ports runs now.
  std::vector<std::pair<std::string, std::string>> moves;
  std::string lone;
  for (const std::string& p : a.Ports) {
    std::string from, to;
    if (!SplitPortMove(p, from, to)) {
      lone = p;
      continue;
    }
    if (std::find(r.ReportPorts.begin(), r.ReportPorts.end(), from) == r.ReportPorts.end())
      return CliUsage("--port " + p + ": порта «" + from + "» нет в отчёте «" + path + "» (в нём: " +
                      Joined(r.ReportPorts) + ")");
    for (const auto& m : moves)
      if (m.first == from) return CliUsage("--port: порт отчёта «" + from + "» переназначен дважды");
    moves.emplace_back(from, to);
  }
  std::vector<std::string> retried;
  for (const sPortRetry& p : r.Ports) retried.push_back(p.Port);
  if (!lone.empty() && r.Ports.size() > 1)
    return CliUsage("--retry-failed: в отчёте «" + path + "» повтор на нескольких портах (" + Joined(retried) +
                    "); --port " + lone + " не говорит, какой из них теперь на нём. Укажите --port СТАРЫЙ=НОВЫЙ "
                    "для каждого порта, который сменил имя");
  run.Ports.clear();
  run.PortLists.clear();
  run.PortPasses.clear();
  for (const sPortRetry& p : r.Ports) {
    std::string port = p.Port;
    for (const auto& m : moves)
      if (m.first == p.Port) port = m.second;
    if (!lone.empty()) port = lone;
    if (port.empty())
      return CliUsage("--retry-failed: в отчёте «" + path + "» не указан порт" +
                      (r.Ports.size() > 1 ? " у адресов " + AddressListText(p.Addresses) : std::string()) +
                      "; укажите --port");
    sRunPass pass;
    pass.Marker = RetryMarkerText(p.Addresses);
    pass.LineHeard = r.LineHeardOn(p.Port);
    run.Ports.push_back(port);
    run.PortLists.push_back(p.Addresses);
    run.PortPasses.push_back(pass);
  }
  // One port: the one-bus run, as before several were read.
  run.Port = run.Ports.front();
  run.List = run.PortLists.front();
  run.Pass = run.PortPasses.front();
  return 0;
}

// One bus each: a port named twice would have two runs fight over one line.
int CheckPorts(const std::vector<std::string>& ports) {
  for (std::size_t i = 0; i < ports.size(); ++i)
    for (std::size_t j = i + 1; j < ports.size(); ++j)
      if (ports[i] == ports[j] || CCOMPort::DevicePath(ports[i]) == CCOMPort::DevicePath(ports[j]) ||
          SameFile(CCOMPort::DevicePath(ports[i]), CCOMPort::DevicePath(ports[j])))
        return CliUsage("--port: порт «" + ports[j] + "» указан дважды");
  return 0;
}

// config.ini (or --config) read as the window reads it, then this run's options on top. 0, or
// the exit status of a file that cannot be read.
int ReadSettings(const sCliArgs& a, sCliRun& run) {
  if (a.Config.empty()) {
    LoadProtoSettings();
  } else if (FileKind(a.Config) != eFileKind::Regular || !ReadProtoSettingsFile(a.Config)) {
    // A pipe or a device would block the reading.
    ConsolePrintf(stderr, "seedflash-cli: --config: не удалось прочитать файл настроек «%s»\n", a.Config.c_str());
    return 2;
  }
  sProtoValues values = ProtoValuesNow();
  if (a.Debug >= 0) values.LogDebug = a.Debug == 1;
  if (a.Fast >= 0) values.FastMode = a.Fast == 1;
  // A census takes --tries as its own override (its trace says so); a load run as its setting.
  if (a.Tries > 0 && !a.Scan) values.ProtoTryCnt = a.Tries;
  run.Settings = CFixedProtoSettings(values);
  run.Port = a.HavePort ? a.Port : sProtoSettings.ComPort;
  // Accepted, but a USB adapter would cut replies: say why before anything is sent.
  const std::string eofWarning = EofTimeoutWarning(values.ModbusEofTimeout, values.BootloaderEofTimeout);
  if (!eofWarning.empty()) ConsolePrintf(stderr, "seedflash-cli: внимание: %s\n", eofWarning.c_str());
  return 0;
}

// Each bus's trace of a run over several, checked as the other outputs.
int CheckBusTraces(const sCliArgs& a, const std::vector<std::string>& ports) {
  if (ports.size() < 2 || a.Trace.empty()) return 0;
  const std::string firmware = a.HaveFirmware ? a.Firmware : std::string();
  const std::string config = a.Config.empty() ? ConfigFilePathFor(ExeDir(), UserConfigDir()) : a.Config;
  for (const std::string& p : ports)
    if (const int rc = CheckOutputs(a.Report, TracePathForPort(a.Trace, p), firmware, config)) return rc;
  return 0;
}

// The embedded image, or --firmware's file, as the run's; the outputs checked against it and
// the settings file before anything is read from it. 0, or the exit status of a refusal.
int PrepareImage(const sCliArgs& a, sCliRun& run) {
  const std::string buttonText = "Загрузить ПО датчиков высева";
  run.Caption = buttonText;
  if (!PrepareFwImage(run.Caption,
                      [](const std::string& m) { ConsolePrintf(stderr, "seedflash-cli: %s\n", m.c_str()); }))
    return 1;
  const std::string firmware = a.HaveFirmware ? a.Firmware : std::string();
  const std::string config = a.Config.empty() ? ConfigFilePathFor(ExeDir(), UserConfigDir()) : a.Config;
  if (const int rc = CheckOutputs(a.Report, a.Trace, firmware, config)) return rc;
  // A second pass's buses are the report's: checked once it is read.
  if (a.RetryReport.empty())
    if (const int rc = CheckBusTraces(a, a.Ports)) return rc;
  if (a.HaveFirmware) {
    run.Caption = buttonText;
    if (!UseFirmwareFile(a.Firmware, run.Caption)) return 1;
  }
  run.Firmware = FwImageForRun();
  return 0;
}

// "Port COM5, address 1 to 3" in the user's language, before the log.
void PrintRunHeader(const sCliArgs& a, const sCliRun& run, const std::string& portNames, bool several,
                    bool russian) {
  std::string where;
  if (!run.PortLists.empty() && several)
    where = russian ? "адреса каждого порта по отчёту" : "each port's addresses from the report";
  else if (!run.List.empty())
    where = (russian ? "адреса " : "addresses ") + AddressListText(run.List);
  else if (a.HaveTo)
    where = russian ? "адреса с " + std::to_string(a.First) + " по " + std::to_string(a.To)
                    : "address " + std::to_string(a.First) + " to " + std::to_string(a.To);
  else
    where = (russian ? "адрес " : "address ") + std::to_string(a.First);
  const char* portWord = russian ? (several ? "Порты" : "Порт") : (several ? "Ports" : "Port");
  ConsolePrintf(stderr, "%s\n%s %s, %s\n", run.Caption.c_str(), portWord, portNames.c_str(), where.c_str());
}

int RunSeveralBuses(const sCliArgs& a, const sCliRun& run, const sConsole& console, bool russian) {
  PrintRunHeader(a, run, Joined(run.Ports), true, russian);
  sBusesRun buses;
  buses.Ports = run.Ports;
  buses.PortLists = run.PortLists;
  buses.PortPasses = run.PortPasses;
  buses.Settings = &run.Settings;
  buses.Firmware = run.Firmware;
  buses.First = a.First;
  buses.Last = a.HaveTo ? a.To : a.First;
  buses.Serial = a.HaveTo;
  buses.List = run.List;
  buses.Scan = a.Scan;
  buses.Tries = a.Tries;
  buses.Timing = run.Timing;
  buses.Report = a.Report;
  buses.ReportForm = a.ReportForm;
  buses.Trace = a.Trace;
  buses.Color = console.Color;
  buses.Bar = console.Bar;
  buses.ChecksumBook = run.ChecksumBook;
  return RunBuses(buses, gInterrupts);
}

}  // namespace

int RunCli(const sCliArgs& a, const sConsole& console, bool russian) {
  // A second pass's ports are known once its report is read.
  if (a.RetryReport.empty())
    if (const int rc = CheckPorts(a.Ports)) return rc;
  std::string combineError;
  if (!CliArgsCombine(a, combineError)) return CliUsage(combineError);

  SetMainThread();
  sCliRun run;
  if (const int rc = ReadSettings(a, run)) return rc;
  if (const int rc = PrepareImage(a, run)) return rc;
  run.List = a.List;
  run.Ports = a.Ports;
  if (!a.RetryReport.empty()) {
    if (const int rc = ReadRetryReport(a.RetryReport, a, run)) return rc;
    if (const int rc = CheckPorts(run.Ports)) return rc;
    if (const int rc = CheckBusTraces(a, run.Ports)) return rc;
  }
  run.Timing.PauseSteps = a.Pause;
  // Beside the settings in use: a test's own config.ini keeps its own checksums.
  run.ChecksumBook = ChecksumBookPathBeside(a.Config.empty() ? ConfigFilePath() : a.Config);
  gReportPath = a.Report;
  gReportForm = a.ReportForm;

  TerminalLog log(stdout, console.Color);
  std::atomic<bool> cancel{false};
  CliView view(log, console.Bar, cancel);
  WatchInterrupts(gInterrupts, WriteWhatIsKnown);

  int rc = 0;
  if (run.Ports.size() > 1) {
    rc = RunSeveralBuses(a, run, console, russian);
  } else {
    PrintRunHeader(a, run, run.Port, false, russian);
    const int last = a.HaveTo ? a.To : a.First;
    rc = a.Scan ? Census(view, run, a.First, last, a.Tries, a.Report, a.Trace, cancel)
                : LoadRun(view, run, a.First, last, a.HaveTo, a.Report, a.Trace, cancel);
  }
  // A stopped run may have left addresses untouched: never report it as a complete one.
  return gInterrupts > 0 ? 130 : rc;
}
