#include "run/TraceSessionUnit.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/AboutUnit.h"
#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "proto/ReceptionUnit.h"


namespace {
struct sTraceNote {
  bool Pending = false;
  std::string Text;
  eLogKind Kind = eLogKind::Info;
};
sTraceNote g_note;  // user-interface thread only

// Local date and time; called on the user-interface thread only.
std::string Now(const char* format) {
  const std::time_t t = std::time(nullptr);
  char buf[64] = "";
  if (const std::tm* tm = std::localtime(&t)) std::strftime(buf, sizeof buf, format, tm);
  return buf;
}
}  // namespace

std::vector<std::string> TraceHeader(const std::string& what, int triesOverride, const std::string& port) {
  char fw[96];
  std::snprintf(fw, sizeof fw, "firmware: device type 0x%04X, version 0x%04X, %d bytes",
                static_cast<unsigned>(sFwImageInfo.DevId), static_cast<unsigned>(sFwImageInfo.Version),
                static_cast<int>(sFwImageInfo.Size));
  const auto& s = sProtoSettings;
  std::vector<std::string> header = {
      "seedflash " + UtilityVersion() + " frame trace, " + what + ", started " + Now("%Y-%m-%d %H:%M:%S"),
      fw,
      "port: " + (port.empty() ? s.ComPort : port),
      "settings: MODBUS_END_OF_FRAME_TIMEOUT=" + std::to_string(s.ModbusEofTimeout.load()) +
          " BOOTLOADER_END_OF_FRAME_TIMEOUT=" + std::to_string(s.BootloaderEofTimeout.load()) +
          " PROTO_DEFAULT_TIMEOUT=" + std::to_string(s.ProtoDefaultTimeout.load()) +
          " PROTO_WRITE_PROG_MEM_TIMEOUT=" + std::to_string(s.ProtoWriteProgMemTimeout.load()) +
          " PROTO_CALC_FW_CRC_TIMEOUT=" + std::to_string(s.ProtoCalcFwCrcTimeout.load()) +
          " PROTO_TRY_CNT=" +
          (triesOverride > 0 ? std::to_string(triesOverride) + " (for this run; the settings say " +
                                   std::to_string(s.ProtoTryCnt.load()) + ")"
                             : std::to_string(s.ProtoTryCnt.load())) +
          " LOG_DEBUG=" + (s.LogDebug ? "1" : "0"),
      "standard link: " + LinkText(s.StdBaudRate, s.StdParity, s.StdStopBits) + ", standard address " +
          std::to_string(s.StdDevAddress),
      std::string("line echo: ") +
          (s.LineEcho == kEchoOn ? "stripped (LINE_ECHO=1)"
                                 : s.LineEcho == kEchoOff ? "never stripped (LINE_ECHO=2)"
                                                          : "found by itself (LINE_ECHO=0); a line \"# line echo\" "
                                                            "marks where it was found") +
          "; fast mode: " +
          (s.FastMode ? "on (FAST_MODE=1): replies taken once complete, FAST_MODE_BOOT_WAIT=" +
                            std::to_string(s.FastBootWait.load()) + ", then pings until the bootloader answers"
                      : std::string("off")),
      "seconds from the start, > sent, < received, = verdict of the exchange, [link settings] when they change, "
      "bytes in hex; \"# address N\" where an address's exchanges begin",
  };
  if (const sFwFile* file = FwFileInUse())
    header.insert(header.begin() + 2, "firmware file: " + file->Path + ", SHA-256 " + file->Sha256);
  return header;
}

std::string TraceFilePathForNow() {
  const std::string name = "seedflash-trace-" + Now("%Y%m%d-%H%M%S") + ".txt";
  std::string dir = ExeDir();
  if (!IsDirWritable(dir)) {
    const std::string user = UserConfigDir();
    if (!user.empty() && IsDirWritable(user)) {
      dir = user + "/";
    } else {
      std::error_code ec;
      const std::u8string tmp = std::filesystem::temp_directory_path(ec).u8string();
      if (!ec && !tmp.empty()) dir = std::string(tmp.begin(), tmp.end()) + "/";
    }
  }
  return dir + name;
}

bool CTraceSession::Start(const std::string& path, const std::string& what, ILogView* log, int triesOverride,
                          const std::string& port) {
  Finish();
  log_ = log;
  if (!trace_.Open(path, TraceHeader(what, triesOverride, port))) {
    if (log) g_note = {true, "Не удалось создать файл трассы обмена: " + path, eLogKind::Failure};
    return false;
  }
  active_ = true;
  if (log) g_note = {true, "Трасса обмена пишется в файл: " + path, eLogKind::Info};
  return true;
}

void LogTraceNote(ILogView& log) {
  if (!g_note.Pending) return;
  g_note.Pending = false;
  LogStamped(log, g_note.Text, g_note.Kind);
}

bool CTraceSession::Finish() {
  g_note.Pending = false;
  if (!active_) return true;
  trace_.Close();
  active_ = false;
  const bool ok = !trace_.Failed();
  if (!ok && log_) LogStamped(*log_, "Не удалось записать трассу обмена в файл: " + trace_.Path(), eLogKind::Failure);
  return ok;
}
