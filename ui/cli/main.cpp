// seedflash-cli: the upgrade run from a terminal, with the same log as the window.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ui/cli/ConsoleUnit.h"
#include "ui/cli/TerminalLog.h"
#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"
#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "link/ComPortUnit.h"
#include "run/CensusUnit.h"
#include "run/TraceSessionUnit.h"
#include "run/UpgradeRunUnit.h"

namespace {

std::atomic<int> gInterrupts{0};

std::string UsageText() {
  return std::string("Usage: seedflash-cli [options]\n"
    "Loads the embedded sensor firmware (or --firmware FILE) into the sensors on a serial bus.\n"
    "\n"
    "  --config FILE   read settings from FILE instead of config.ini (see below)\n"
    "                  (read only, never written)\n"
    "  --port NAME     serial port (") + PortNameExamples() + "); replaces COMPORT\n"
    "  --address N     first (or only) device address, 1..247 (default 1)\n"
    "  --to M          serial mode: every address from N up to M (1..247); without it, N alone\n"
    "  --debug         detailed log for this run (LOG_DEBUG=1)\n"
    "  --no-debug      short log for this run (LOG_DEBUG=0)\n"
    "  --pause STEPS   pause before the first address, in 100 ms steps (default 30)\n"
    "  --scan          bus census: identify every address of the range, load nothing\n"
    "                  (exit status 0 when every address answered, 1 otherwise)\n"
    "  --tries N       attempts per request, 1..100, for this run (replaces PROTO_TRY_CNT)\n"
    "  --report FILE   write a CSV record of every address of the run or census to FILE\n"
    "  --trace FILE    write every frame sent and received to FILE\n"
    "  --firmware FILE load FILE instead of the embedded image; it must carry the identity\n"
    "                  tag (IDSTRING DEVID:... VERSION:...) and be at most 1 MiB\n"
    "  --help          this text\n"
    "\n"
    "Ctrl-C (or SIGTERM) finishes the address in progress and stops; a second one stops\n"
    "at once.\n"
    "Exit status: 0 every address loaded or skipped, 1 an address failed, the port\n"
    "could not be opened or the firmware file was refused, 2 wrong arguments,\n"
    "130 stopped by Ctrl-C or SIGTERM (the addresses after the one in progress were not\n"
    "touched).\n"
    "With --scan: 0 every address answered, 1 otherwise.\n";
}

// Which config.ini this copy reads: beside the program when its folder is writable, otherwise
// the user's settings folder (an installed copy).
void PrintConfigPath() {
  std::printf(
      "\nSettings: config.ini beside the program when its folder is writable, otherwise\n"
      "$XDG_CONFIG_HOME/seedflash/config.ini (~/.config/seedflash/config.ini;\n"
      "%%APPDATA%%\\seedflash\\config.ini on Windows).\n"
      "This copy reads: %s\n",
      ConfigFilePathFor(ExeDir(), UserConfigDir()).c_str());
}

int Usage(const std::string& error) {
  std::fprintf(stderr, "seedflash-cli: %s\nTry 'seedflash-cli --help'.\n", error.c_str());
  return 2;
}

bool ParseNumber(const char* text, int lo, int hi, int& out) {
  int v;
  if (!TryStrToInt(text, v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

class CliView : public IUpgradeView {
public:
  CliView(TerminalLog& log, bool bar) : log_(log), bar_(bar) {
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
      std::fputs("seedflash-cli: cancelling after the current address (Ctrl-C again to stop at once)\n", stderr);
      RequestCancel(*this);
    }
    CheckSynchronize();
    DrawBar();
  }
  ILogView& Log() override { return log_; }

private:
  void DrawBar() {
    if (!bar_ || !visible_) return;
    const int width = 30, filled = percent_ * width / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                 percent_);
    std::fflush(stderr);
    shown_ = true;
  }
  void ClearBar() {
    if (!bar_ || !shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
  TerminalLog& log_;
  bool bar_;
  bool visible_ = false, shown_ = false, cancelled_ = false;
  int percent_ = 0;
};

bool StartTrace(CTraceSession& session, const std::string& path, const char* what) {
  if (path.empty()) return true;
  if (session.Start(path, what, nullptr)) return true;
  std::fprintf(stderr, "seedflash-cli: cannot write %s\n", path.c_str());
  return false;
}

bool WriteReport(const std::string& path, const std::vector<sAddressRecord>& records) {
  if (path.empty() || WriteRecordsCsv(path, records)) return true;
  std::fprintf(stderr, "seedflash-cli: cannot write %s\n", path.c_str());
  return false;
}

int LoadRun(CliView& view, int first, int last, bool serial, const sRunTiming& timing, const std::string& report,
            const std::string& trace) {
  CTraceSession session;
  if (!StartTrace(session, trace, "load run")) return 1;
  const sRunOutcome out = RunSerialUpgrade(view, first, last, serial, timing);
  session.Finish();
  const bool written = WriteReport(report, out.Records);
  return (out.PortFailed || out.Failed > 0 || !written) ? 1 : 0;
}

int Census(CliView& view, int first, int last, int tries, const sRunTiming& timing, const std::string& report,
           const std::string& trace) {
  CTraceSession session;
  if (!StartTrace(session, trace, "bus census")) return 1;
  const sCensusOutcome out = RunBusCensus(view, first, last, tries, timing);
  session.Finish();
  const bool written = WriteReport(report, out.Records);
  return (out.AllAnswered() && written) ? 0 : 1;
}

// Makes FILE the image of this run and names it on the first line of the output.
bool UseFirmwareFile(const std::string& path, std::string& caption) {
  std::string error;
  if (!UseFwFile(path, caption, error)) {
    std::fprintf(stderr, "seedflash-cli: %s\n", error.c_str());
    return false;
  }
  std::printf("%s\n", DescribeFwFile(*FwFileInUse()).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any text, the help and the firmware file's lines included: they may be Russian.
  const sConsole console = PrepareConsole();
  std::vector<std::string> args = ProgramArgs(argc, argv);
  std::vector<char*> argPtrs;
  for (auto& a : args) argPtrs.push_back(a.data());
  argc = static_cast<int>(argPtrs.size());
  argv = argPtrs.data();
  std::string config, port, firmware;
  bool havePort = false, haveTo = false, haveFirmware = false;
  int first = 1, to = 0, pause = 30, debug = -1;
  bool scan = false;
  int tries = 0;
  std::string report, trace;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(UsageText().c_str(), stdout);
      PrintConfigPath();
      return 0;
    } else if (a == "--config") {
      const char* v = value();
      if (!v) return Usage("--config needs a file name");
      config = v;
    } else if (a == "--port") {
      const char* v = value();
      if (!v) return Usage("--port needs a port name");
      port = v;
      havePort = true;
    } else if (a == "--address") {
      const char* v = value();
      if (!v || !ParseNumber(v, 1, 247, first)) return Usage("--address needs a number from 1 to 247");
    } else if (a == "--to") {
      const char* v = value();
      if (!v || !ParseNumber(v, 1, 247, to)) return Usage("--to needs a number from 1 to 247");
      haveTo = true;
    } else if (a == "--pause") {
      const char* v = value();
      if (!v || !ParseNumber(v, 0, 600, pause)) return Usage("--pause needs a number of steps from 0 to 600");
    } else if (a == "--scan") {
      scan = true;
    } else if (a == "--tries") {
      const char* v = value();
      if (!v || !ParseNumber(v, 1, 100, tries)) return Usage("--tries needs a number from 1 to 100");
    } else if (a == "--report") {
      const char* v = value();
      if (!v || !*v) return Usage("--report needs a file name");
      report = v;
    } else if (a == "--trace") {
      const char* v = value();
      if (!v || !*v) return Usage("--trace needs a file name");
      trace = v;
    } else if (a == "--firmware") {
      const char* v = value();
      if (!v) return Usage("--firmware needs a file name");
      firmware = v;
      haveFirmware = true;
    } else if (a == "--debug") {
      debug = 1;
    } else if (a == "--no-debug") {
      debug = 0;
    } else {
      return Usage("unknown argument '" + a + "'");
    }
  }

  SetMainThread();
  if (config.empty()) {
    LoadProtoSettings();
  } else if (!ReadProtoSettingsFile(config)) {
    std::fprintf(stderr, "seedflash-cli: cannot read %s\n", config.c_str());
    return 2;
  }
  if (havePort) sProtoSettings.ComPort = port;
  if (debug >= 0) sProtoSettings.LogDebug = debug == 1;
  if (tries > 0 && !scan) sProtoSettings.ProtoTryCnt = tries;

  const std::string buttonText = "Загрузить ПО датчиков высева";
  std::string caption = buttonText;
  if (!PrepareFwImage(caption, [](const std::string& m) { std::fprintf(stderr, "seedflash-cli: %s\n", m.c_str()); }))
    return 1;
  if (haveFirmware) {
    caption = buttonText;
    if (!UseFirmwareFile(firmware, caption)) return 1;
  }

  TerminalLog log(stdout, console.Color);
  CliView view(log, console.Bar);

  WatchInterrupts(gInterrupts);

  std::fprintf(stderr, "%s\nPort %s, address %d%s\n", caption.c_str(), sProtoSettings.ComPort.c_str(), first,
               haveTo ? (" to " + std::to_string(to)).c_str() : "");
  sRunTiming timing;
  timing.PauseSteps = pause;
  const int rc = scan ? Census(view, first, haveTo ? to : first, tries, timing, report, trace)
                      : LoadRun(view, first, haveTo ? to : first, haveTo, timing, report, trace);
  // A stopped run may have left addresses untouched: never report it as a complete one.
  return gInterrupts > 0 ? 130 : rc;
}
