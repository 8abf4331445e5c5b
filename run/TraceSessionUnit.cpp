/*
 * Records a run's exchanges in a text file that can be read without the program's log. Start opens
 * the file with a header describing the run and prepares a note on where the trace goes or why it
 * could not be created. HandTo puts the trace and the note into the run's bus, which must happen
 * before a CRunSession is built from it, since the session takes both in its constructor. Finish
 * closes the file once the run is over and tells whether everything was written.
 */
#include "run/TraceSessionUnit.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/AboutUnit.h"
#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "common/RedLineUnit.h"
#include "proto/ReceptionUnit.h"


namespace {
// Local date and time; called on the user-interface thread only.
std::string Now(const char* format) {
  // std::localtime returns a shared static buffer, hence the single thread. If it fails, the
  // result is an empty string.
  const std::time_t t = std::time(nullptr);
  char buf[64] = "";
  if (const std::tm* tm = std::localtime(&t)) std::strftime(buf, sizeof buf, format, tm);
  return buf;
}
}  // namespace

// The settings are read once, so the header shows them as they stood at the start even if they
// change during the run. A positive triesOverride is shown beside the configured count, as in
// "PROTO_TRY_CNT=5 (for this run; the settings say 3)".
std::vector<std::string> TraceHeader(const std::string& what, const sRunBus& run, int triesOverride) {
  const sRunFirmware& image = run.Firmware;
  char fw[96];
  std::snprintf(fw, sizeof fw, "firmware: device type 0x%04X, version 0x%04X, %d bytes",
                static_cast<unsigned>(image.DevId), static_cast<unsigned>(image.Version), static_cast<int>(image.Size));
  const sProtoValues s = run.Settings ? run.Settings->Values() : sProtoValues{};
  std::vector<std::string> header = {
      "seedflash " + UtilityVersion() + " frame trace, " + what + ", started " + Now("%Y-%m-%d %H:%M:%S"),
      fw,
      "port: " + run.Port,
      "settings: MODBUS_END_OF_FRAME_TIMEOUT=" + std::to_string(s.ModbusEofTimeout) +
          " BOOTLOADER_END_OF_FRAME_TIMEOUT=" + std::to_string(s.BootloaderEofTimeout) +
          " PROTO_DEFAULT_TIMEOUT=" + std::to_string(s.ProtoDefaultTimeout) +
          " PROTO_WRITE_PROG_MEM_TIMEOUT=" + std::to_string(s.ProtoWriteProgMemTimeout) +
          " PROTO_CALC_FW_CRC_TIMEOUT=" + std::to_string(s.ProtoCalcFwCrcTimeout) +
          " PROTO_TRY_CNT=" +
          (triesOverride > 0 ? std::to_string(triesOverride) + " (for this run; the settings say " +
                                   std::to_string(s.ProtoTryCnt) + ")"
                             : std::to_string(s.ProtoTryCnt)) +
          " LOG_DEBUG=" + (s.LogDebug ? "1" : "0"),
      "standard link: " + LinkText(kStdBaudRate, kStdParity, kStdStopBits) + ", standard address " +
          std::to_string(kStdDevAddress),
      std::string("line echo: ") +
          (s.LineEcho == kEchoOn ? "stripped (LINE_ECHO=1)"
                                 : s.LineEcho == kEchoOff ? "never stripped (LINE_ECHO=2)"
                                                          : "found by itself (LINE_ECHO=0); a line \"# line echo\" "
                                                            "marks where it was found") +
          "; fast mode: " +
          (s.FastMode ? "on (FAST_MODE=1): replies taken once complete, FAST_MODE_BOOT_WAIT=" +
                            std::to_string(s.FastBootWait) + ", then pings until the bootloader answers"
                      : std::string("off")),
      "seconds from the start, > sent, < received, = verdict of the exchange, [link settings] when they change, "
      "bytes in hex; \"# address N\" where an address's exchanges begin",
  };
  // Only an image from a file has this line; position 2 puts it right after the firmware line and
  // before the port.
  if (const sFwFile* file = image.File.get())
    header.insert(header.begin() + 2, "firmware file: " + file->Path + ", SHA-256 " + file->Sha256);
  return header;
}

// Tries the program's folder, then the user's configuration folder, then the system's temporary
// one. If none will do, the program's folder stays and the failure shows when Start opens the
// file. ExeDir is joined as it is, so it must end with a separator; the other two get theirs here.
std::string TraceFilePathForNow() {
  const std::string name = "seedflash-trace-" + Now("%Y%m%d-%H%M%S") + ".txt";
  std::string dir = ExeDir();
  if (!IsDirWritable(dir)) {
    const std::string user = UserConfigDir();
    if (!user.empty() && IsDirWritable(user)) {
      dir = user + "/";
    } else {
      // With an error code the lookup reports a failure instead of throwing.
      std::error_code ec;
      const std::u8string tmp = std::filesystem::temp_directory_path(ec).u8string();
      if (!ec && !tmp.empty()) dir = std::string(tmp.begin(), tmp.end()) + "/";
    }
  }
  return dir + name;
}

bool CTraceSession::Start(const std::string& path, const std::string& what, ILogView* log, const sRunBus& run,
                          int triesOverride) {
  // Comes before log_ is replaced, so a write failure of the previous trace goes to the log that
  // trace was started with.
  Finish();
  log_ = log;
  if (!trace_.Open(path, TraceHeader(what, run, triesOverride))) {
    // The note is kept and not logged here, because the run writes it after its own start marker.
    // Without a log no note is made, and the return value alone tells of the failure.
    if (log) {
      note_ = RedText(eRedLine::TraceNotCreated, {path});
      noteKind_ = RedLineKind(eRedLine::TraceNotCreated);
    }
    return false;
  }
  active_ = true;
  if (log) {
    note_ = "Трасса обмена пишется в файл: " + path;
    noteKind_ = eLogKind::Info;
  }
  return true;
}

// The note goes to one run only; a second call hands over the trace with an empty note. The bus
// refers to this session's trace, so the session must outlive the run.
void CTraceSession::HandTo(sRunBus& run) {
  run.Trace = Trace();
  run.TraceNote = note_;
  run.TraceNoteKind = noteKind_;
  note_.clear();
}

// Without an open trace this returns true, so a failure is reported by the first call only and
// repeated calls do no harm. The log given to Start must still exist here.
bool CTraceSession::Finish() {
  note_.clear();
  if (!active_) return true;
  trace_.Close();
  active_ = false;
  // Asked after Close, so that a failure while the last data is written out counts too.
  const bool ok = !trace_.Failed();
  if (!ok && log_) LogRed(*log_, eRedLine::TraceNotWritten, {trace_.Path()});
  return ok;
}
