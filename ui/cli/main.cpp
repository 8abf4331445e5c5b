// seedflash-cli: the upgrade run from a terminal, with the same log as the window.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ui/cli/BusesRun.h"
#include "ui/cli/CliArgs.h"
#include "ui/cli/ConsoleUnit.h"
#include "ui/cli/TerminalLog.h"
#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"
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

namespace {

std::atomic<int> gInterrupts{0};

// The report: written once, by the run's end or by a stop at once, never by both.
std::mutex gReportMutex;
std::string gReportPath;
bool gReportWritten = false;

// The report's columns for the Russian help; the names and values stay the machine's.
const char* const kReportColumnsHelpRussian =
    "  address          адрес датчика\n"
    "  outcome          loaded, skipped, failed или not_run (загрузка); found, errors,\n"
    "                   none или not_run (опрос)\n"
    "  device_type      тип, прочитанный из датчика, 0xNNNN\n"
    "  answered_by      application или bootloader: кто ответил на опознание\n"
    "  answer_address   адрес, по которому он ответил (стандартный, если не свой)\n"
    "  link             настройки линии ответа, например 250000 odd 1\n"
    "  matches_image    опрос: yes или no, тип против образа\n"
    "  seconds          время, затраченное на адрес\n"
    "  reason           слова журнала об ошибке, пропуске, молчании или плохом ответе\n"
    "  load_address     где загрузчик принял образ (стандартный адрес, если датчик\n"
    "                   был найден там)\n"
    "  load_link        настройки линии загрузки\n"
    "  run              load или census\n"
    "  started          местное время начала\n"
    "  port             COM-порт\n"
    "  firmware_type, firmware_version, firmware_size, firmware_sha256\n"
    "                   используемый образ: тип и версия из метки, байты, SHA-256\n"
    "  firmware_file    заданный файл прошивки; пусто для встроенного образа\n";

std::string UsageTextEnglish() {
  return std::string("Usage: seedflash-cli [options]\n"
    "Loads the embedded sensor firmware (or --firmware FILE) into the sensors on a serial bus.\n"
    "\n"
    "  --config FILE   read settings from FILE instead of config.ini (see below)\n"
    "                  (read only, never written)\n"
    "  --port NAME     serial port (") + PortNameExamples() + "); replaces COMPORT. Given\n"
    "                  more than once: the same run (or census) on every port at once,\n"
    "                  see \"Several buses\" below\n"
    "  --address N     first (or only) device address, 1..247 (default 1); or a list such\n"
    "                  as 1-5,8,12: a serial run over just those addresses, in ascending order\n"
    "  --to M          serial mode: every address from N up to M (1..247); without it, N alone\n"
    "  --retry-failed REPORT\n"
    "                  a second pass: the addresses whose rows in REPORT (a --report of a\n"
    "                  load run, or the window's saved report) are failed or not_run, on\n"
    "                  REPORT's port or the one --port names. Refused (exit status 2): a\n"
    "                  file that is not such a report, a report with nothing to retry, and a\n"
    "                  report made with other firmware (another SHA-256) unless --any-firmware\n"
    "  --any-firmware  with --retry-failed: take a report made with other firmware\n"
    "  --debug         detailed log for this run (LOG_DEBUG=1)\n"
    "  --no-debug      short log for this run (LOG_DEBUG=0)\n"
    "  --pause STEPS   pause before the first address, in 100 ms steps (default 30)\n"
    "  --scan          bus census: identify every address of the range, load nothing\n"
    "                  (exit status 0 when every address answered, 1 otherwise)\n"
    "  --tries N       attempts per request, 1..100, for this run (replaces PROTO_TRY_CNT)\n"
    "  --fast          fast mode for this run (FAST_MODE=1): a reply is taken once complete,\n"
    "                  the bootloader is used as soon as it answers (see the README)\n"
    "  --no-fast       the protocol's own timing for this run (FAST_MODE=0)\n"
    "  --report FILE   write a CSV record (RFC 4180, CRLF) of every address of the run or\n"
    "                  census to FILE (columns below)\n"
    "  --trace FILE    write every frame sent and received to FILE, with each exchange's\n"
    "                  verdict (ok, timeout, bad checksum, exception N, late reply, ...)\n"
    "                  and a \"# address N\" line where each address's exchanges begin\n"
    "  --firmware FILE load FILE instead of the embedded image; it must be a regular file,\n"
    "                  carry the identity tag (IDSTRING DEVID:... VERSION:...) and be at\n"
    "                  most 1 MiB\n"
    "  --help          this text\n"
    "\n"
    "An option's value never starts with \"--\" (write ./--name for such a file). The\n"
    "report and the trace may not be the firmware file, the config.ini in use or each\n"
    "other, and the report's folder must be writable: all is checked before anything\n"
    "is sent (exit status 2 otherwise). Errors are written in Russian, as the log.\n"
    "\n"
    "Census (--scan): each address is asked over Modbus, then its bootloader at the\n"
    "address itself, then at the standard address. An answer from the standard address\n"
    "while another address is asked is one sensor in its bootloader there, named once\n"
    "in the summary and counted at no address. An address whose answers are garbled\n"
    "(bad checksum, Modbus exception, another address, noise) is listed as\n"
    "\"Отвечает с ошибками\" with what was wrong: look at the wiring there.\n"
    "\n"
    "Report columns:\n" + kReportColumnsHelp + "\n" +
    "Ctrl-C (or SIGTERM) finishes the address in progress and stops; a second one, SIGHUP\n"
    "or a closed terminal stops at once: the report is still written (the address in\n"
    "progress failed or not_run, the rest not_run) and the trace ends with the last\n"
    "request sent.\n"
    "Exit status: 0 every address loaded or skipped, 1 an address failed, the port\n"
    "could not be opened, the firmware file was refused or the report or the trace\n"
    "could not be written, 2 wrong arguments, 3 the port went away under the run or\n"
    "census (adapter pulled; the addresses after it were not run),\n"
    "130 stopped by Ctrl-C, SIGTERM or SIGHUP (the addresses after the one in progress\n"
    "were not touched).\n"
    "With --scan: 0 every address answered, 1 otherwise.\n"
    "\n"
    "Several buses (--port more than once, each port once): every bus runs at once and\n"
    "alone; a lost or busy port stops only its own bus. The log prints each address's\n"
    "block whole, headed by its port in brackets; the progress shows a line per port.\n"
    "The summary is given per port, then in total. --report writes one file with every\n"
    "port's rows (the port column tells them apart). --trace FILE writes one file per\n"
    "port, named after it: trace.txt and COM5 give trace-COM5.txt, /dev/ttyUSB0 gives\n"
    "trace-dev-ttyUSB0.txt. Exit status: the worst port's: 3 a port went away or could\n"
    "not be opened, 1 an address failed, 0 otherwise; 2 and 130 as above.\n";
}


std::string UsageTextRussian() {
  return std::string("Запуск: seedflash-cli [параметры]\n"
    "Загружает встроенное ПО датчиков (или --firmware ФАЙЛ) в датчики на последовательной шине.\n"
    "\n"
    "  --config ФАЙЛ   брать настройки из ФАЙЛА, а не из config.ini (см. ниже);\n"
    "                  файл только читается\n"
    "  --port ИМЯ      COM-порт (") + PortNameExamples() + "); вместо COMPORT. Если указан\n"
    "                  несколько раз: та же загрузка (или опрос) на всех портах сразу,\n"
    "                  см. \"Несколько линий\" ниже\n"
    "  --address N     первый (или единственный) адрес датчика, 1..247 (по умолчанию 1); или\n"
    "                  список вроде 1-5,8,12: серия только по этим адресам, по возрастанию\n"
    "  --to M          серийный режим: все адреса от N до M (1..247); без него только N\n"
    "  --retry-failed ОТЧЁТ\n"
    "                  повтор: адреса, строки которых в ОТЧЁТЕ (--report загрузки или\n"
    "                  «Сохранить отчёт…» окна) - failed или not_run, на порту отчёта или\n"
    "                  на порту из --port. Отклоняются (код выхода 2): файл, который не\n"
    "                  такой отчёт, отчёт, где нечего повторять, и отчёт с другой прошивкой\n"
    "                  (другой SHA-256), если не указан --any-firmware\n"
    "  --any-firmware  с --retry-failed: принять отчёт, сделанный с другой прошивкой\n"
    "  --debug         подробный журнал в этом запуске (LOG_DEBUG=1)\n"
    "  --no-debug      краткий журнал в этом запуске (LOG_DEBUG=0)\n"
    "  --pause ШАГИ    пауза перед первым адресом, шаги по 100 мс (по умолчанию 30)\n"
    "  --scan          опрос шины: опознать каждый адрес диапазона, ничего не загружая\n"
    "                  (код выхода 0, если ответили все адреса, иначе 1)\n"
    "  --tries N       попыток на запрос, 1..100, в этом запуске (вместо PROTO_TRY_CNT)\n"
    "  --fast          быстрый режим в этом запуске (FAST_MODE=1): ответ принимается, как\n"
    "                  только он полон, загрузчик используется, как только ответил (см. README)\n"
    "  --no-fast       собственные интервалы протокола в этом запуске (FAST_MODE=0)\n"
    "  --report ФАЙЛ   записать в ФАЙЛ отчёт CSV (RFC 4180, CRLF) по каждому адресу\n"
    "                  загрузки или опроса (столбцы ниже)\n"
    "  --trace ФАЙЛ    записать в ФАЙЛ все отправленные и принятые кадры с итогом каждого\n"
    "                  обмена (ok, timeout, bad checksum, exception N, late reply, ...)\n"
    "                  и строкой \"# address N\" там, где начинаются обмены адреса\n"
    "  --firmware ФАЙЛ загрузить ФАЙЛ вместо встроенного образа; это должен быть обычный\n"
    "                  файл с меткой (IDSTRING DEVID:... VERSION:...) не больше 1 МиБ\n"
    "  --help          эта справка\n"
    "\n"
    "Значение параметра не начинается с \"--\" (для такого файла пишите ./--имя).\n"
    "Отчёт и трасса не могут быть файлом прошивки, используемым config.ini или друг\n"
    "другом, а папка отчёта должна быть доступна для записи: всё проверяется до\n"
    "отправки первого кадра (иначе код выхода 2).\n"
    "\n"
    "Опрос (--scan): каждый адрес опрашивается по Modbus, затем его загрузчик по самому\n"
    "адресу, затем по стандартному адресу. Ответ со стандартного адреса на запрос\n"
    "к другому адресу - это один датчик в загрузчике там; он называется в итоге один раз\n"
    "и не засчитывается ни одному адресу. Адрес с искажёнными ответами (неверная\n"
    "контрольная сумма, исключение Modbus, чужой адрес, шум) указывается как\n"
    "\"Отвечает с ошибками\" с описанием ошибки: проверьте там проводку.\n"
    "\n"
    "Столбцы отчёта (машинный формат, значения по-английски):\n" + kReportColumnsHelpRussian + "\n" +
    "Ctrl-C (или SIGTERM) завершает текущий адрес и останавливает загрузку; второй\n"
    "Ctrl-C, SIGHUP или закрытое окно останавливают сразу: отчёт всё равно пишется\n"
    "(текущий адрес - failed или not_run, остальные - not_run), а трасса кончается\n"
    "последним отправленным запросом.\n"
    "Код выхода: 0 все адреса загружены или пропущены, 1 адрес не загружен, порт\n"
    "не открылся, файл прошивки отклонён или отчёт либо трасса не записаны,\n"
    "2 неверные параметры, 3 порт пропал во время загрузки или опроса (адаптер\n"
    "отключён; следующие адреса не обработаны),\n"
    "130 остановлено Ctrl-C, SIGTERM или SIGHUP (адреса после текущего не тронуты).\n"
    "С --scan: 0 ответили все адреса, иначе 1.\n"
    "\n"
    "Несколько линий (--port несколько раз, каждый порт один раз): все линии работают\n"
    "одновременно и независимо; пропавший или занятый порт останавливает только свою\n"
    "линию. Журнал выводит блок каждого адреса целиком, с портом в квадратных скобках\n"
    "перед ним; ход работы - строка на порт. Сводка - по каждому порту, затем общая.\n"
    "--report пишет один файл со строками всех портов (их различает столбец port).\n"
    "--trace ФАЙЛ пишет по файлу на порт, с его именем: trace.txt и COM5 дают\n"
    "trace-COM5.txt, /dev/ttyUSB0 - trace-dev-ttyUSB0.txt. Код выхода - худший из\n"
    "портов: 3 порт пропал или не открылся, 1 адрес не загружен, иначе 0; 2 и 130 -\n"
    "как выше.\n";
}

std::string UsageText(bool russian) { return russian ? UsageTextRussian() : UsageTextEnglish(); }

// Which config.ini this copy reads: beside the program when its folder is writable, otherwise
// the user's settings folder (an installed copy).
void PrintConfigPath(bool russian) {
  ConsolePrintf(stdout,
      russian ? "\nНастройки: config.ini рядом с программой, если в её папку можно писать, иначе\n"
                "$XDG_CONFIG_HOME/seedflash/config.ini (~/.config/seedflash/config.ini;\n"
                "%%APPDATA%%\\seedflash\\config.ini в Windows).\n"
                "Эта копия читает: %s\n"
              : "\nSettings: config.ini beside the program when its folder is writable, otherwise\n"
                "$XDG_CONFIG_HOME/seedflash/config.ini (~/.config/seedflash/config.ini;\n"
                "%%APPDATA%%\\seedflash\\config.ini on Windows).\n"
                "This copy reads: %s\n",
      ConfigFilePathFor(ExeDir(), UserConfigDir()).c_str());
}

int Usage(const std::string& error) {
  ConsolePrintf(stderr, "seedflash-cli: %s\nСправка: seedflash-cli --help\n", error.c_str());
  return 2;
}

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
      return Usage(std::string(o.option) + ": «" + o.path + "» — это файл прошивки, он был бы затёрт");
    if (SameFile(o.path, config))
      return Usage(std::string(o.option) + ": «" + o.path + "» — это файл настроек, он был бы затёрт");
  }
  if (!report.empty() && !trace.empty() && SameFile(report, trace))
    return Usage("--report и --trace указывают на один файл «" + report + "»");
  std::string why;
  if (!report.empty() && !ReportWritable(report, why))
    return Usage("--report: отчёт «" + report + "» не записать: " + why);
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
  const std::vector<sAddressRecord> records = BusesRunning() ? BusesSnapshot() : RunJournal().Snapshot();
  if (records.empty()) return;  // no run had started
  WriteRecordsCsv(gReportPath, records);
  gReportWritten = true;
}

class CliView : public IRunView {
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
      ConsoleWrite(stderr, "seedflash-cli: cancelling after the current address (Ctrl-C again to stop at once)\n");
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
  bool visible_ = false, shown_ = false, cancelled_ = false;
  int percent_ = 0;
};

// Before anything is sent: a trace that cannot be created or written is a wrong argument.
bool StartTrace(CTraceSession& session, const std::string& path, const char* what, int tries) {
  if (path.empty()) return true;
  if (session.Start(path, what, nullptr, tries) && !session.Failed()) return true;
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
  if (WriteRecordsCsv(path, records)) return true;
  ConsolePrintf(stderr, "seedflash-cli: не удалось записать отчёт в «%s»\n", path.c_str());
  return false;
}

// list: a typed list or a second pass, run instead of first..last.
int LoadRun(CliView& view, int first, int last, bool serial, const std::vector<int>& list, const sRunPass& pass,
            const sRunTiming& timing, const std::string& report, const std::string& trace,
            const std::string& checksumBook) {
  CTraceSession session;
  if (!StartTrace(session, trace, "load run", 0)) return 2;
  gTrace = session.Trace();
  const sRunBus bus{.Trace = session.Trace(), .ChecksumBook = checksumBook};
  const sRunOutcome out = list.empty() ? RunSerialUpgrade(view, first, last, serial, timing, bus, pass)
                                       : RunAddressList(view, list, timing, bus, pass);
  gTrace = nullptr;
  const bool traced = FinishTrace(session, trace);
  const bool written = WriteReport(report, out.Records);
  if (out.PortLost) return 3;
  return (out.PortFailed || out.Failed > 0 || !written || !traced) ? 1 : 0;
}

int Census(CliView& view, int first, int last, int tries, const sRunTiming& timing, const std::string& report,
           const std::string& trace) {
  CTraceSession session;
  if (!StartTrace(session, trace, "bus census", tries)) return 2;
  gTrace = session.Trace();
  const sCensusOutcome out = RunBusCensus(view, first, last, tries, timing, sRunBus{.Trace = session.Trace()});
  gTrace = nullptr;
  const bool traced = FinishTrace(session, trace);
  const bool written = WriteReport(report, out.Records);
  if (out.PortLost) return 3;
  return (out.AllAnswered() && written && traced) ? 0 : 1;
}

// Makes FILE the image of this run and names it on the first line of the output.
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

// --retry-failed: the addresses of the report to run again, its port unless --port names one.
// 0, or the exit status of a refusal.
int ReadRetryReport(const std::string& path, bool anyFirmware, bool havePort, std::vector<int>& addresses) {
  std::string text;
  std::FILE* f = FileKind(path) == eFileKind::Regular ? OpenFile(path, "rb") : nullptr;
  if (!f) return Usage("--retry-failed: не удалось прочитать отчёт «" + path + "»");
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  sReportRetry r;
  switch (ReadReportForRetry(text, r)) {
    case eReportRetry::NotOurs:
      return Usage("--retry-failed: «" + path + "» — не отчёт о загрузке seedflash (нет его заголовка и строк)");
    case eReportRetry::NotALoadRun:
      return Usage("--retry-failed: «" + path + "» — отчёт опроса шины, а не загрузки ПО; повторять нечего");
    case eReportRetry::NothingToRetry:
      return Usage("--retry-failed: в отчёте «" + path +
                   "» нет адресов с failed или not_run: все загружены или пропущены, повторять нечего");
    case eReportRetry::Ok: break;
  }
  const std::string inUse = RunInfoForNow("load", sProtoSettings.ComPort).FwSha256;
  if (r.FwSha256 != inUse && !anyFirmware)
    return Usage("--retry-failed: отчёт «" + path + "» сделан с другой прошивкой (SHA-256 " +
                 (r.FwSha256.empty() ? std::string("не указан") : r.FwSha256) + "), а загружается SHA-256 " + inUse +
                 ". Выберите ту же прошивку (--firmware) или добавьте --any-firmware");
  if (!havePort) {
    if (r.Port.empty()) return Usage("--retry-failed: в отчёте «" + path + "» не указан порт; укажите --port");
    sProtoSettings.ComPort = r.Port;
  }
  addresses = r.Addresses;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any text, the help and the firmware file's lines included: they may be Russian.
  const sConsole console = PrepareConsole();
  const bool russian = UserLanguageRussian();
  sCliArgs parsed;
  std::string argsError;
  switch (ParseCliArgs(ProgramArgs(argc, argv), parsed, argsError)) {
    case eCliArgs::Help:
      ConsoleWrite(stdout, UsageText(russian));
      PrintConfigPath(russian);
      return 0;
    case eCliArgs::Wrong: return Usage(argsError);
    case eCliArgs::Run: break;
  }
  const std::string &config = parsed.Config, &port = parsed.Port, &firmware = parsed.Firmware;
  const std::vector<std::string>& ports = parsed.Ports;
  const bool havePort = parsed.HavePort, haveTo = parsed.HaveTo, haveFirmware = parsed.HaveFirmware;
  const int first = parsed.First, to = parsed.To, pause = parsed.Pause, debug = parsed.Debug, fast = parsed.Fast;
  const bool scan = parsed.Scan, anyFirmware = parsed.AnyFirmware;
  const int tries = parsed.Tries;
  const std::string &report = parsed.Report, &trace = parsed.Trace, &retryReport = parsed.RetryReport;
  std::vector<int>& list = parsed.List;  // --address as a list; a second pass's addresses later

  // One bus each: a port named twice would have two runs fight over one line.
  for (std::size_t i = 0; i < ports.size(); ++i)
    for (std::size_t j = i + 1; j < ports.size(); ++j)
      if (ports[i] == ports[j] || CCOMPort::DevicePath(ports[i]) == CCOMPort::DevicePath(ports[j]) ||
          SameFile(CCOMPort::DevicePath(ports[i]), CCOMPort::DevicePath(ports[j])))
        return Usage("--port: порт «" + ports[j] + "» указан дважды");
  if (!CliArgsCombine(parsed, argsError)) return Usage(argsError);

  SetMainThread();
  if (config.empty()) {
    LoadProtoSettings();
  } else if (FileKind(config) != eFileKind::Regular || !ReadProtoSettingsFile(config)) {
    // A pipe or a device would block the reading.
    ConsolePrintf(stderr, "seedflash-cli: --config: не удалось прочитать файл настроек «%s»\n", config.c_str());
    return 2;
  }
  if (havePort) sProtoSettings.ComPort = port;
  if (debug >= 0) sProtoSettings.LogDebug = debug == 1;
  if (fast >= 0) sProtoSettings.FastMode = fast == 1;
  // Accepted, but a USB adapter would cut replies: say why before anything is sent.
  const std::string eofWarning =
      EofTimeoutWarning(sProtoSettings.ModbusEofTimeout.load(), sProtoSettings.BootloaderEofTimeout.load());
  if (!eofWarning.empty()) ConsolePrintf(stderr, "seedflash-cli: внимание: %s\n", eofWarning.c_str());
  if (tries > 0 && !scan) sProtoSettings.ProtoTryCnt = tries;

  const std::string buttonText = "Загрузить ПО датчиков высева";
  std::string caption = buttonText;
  if (!PrepareFwImage(caption, [](const std::string& m) { ConsolePrintf(stderr, "seedflash-cli: %s\n", m.c_str()); }))
    return 1;
  if (const int rc = CheckOutputs(report, trace, haveFirmware ? firmware : std::string(),
                                  config.empty() ? ConfigFilePathFor(ExeDir(), UserConfigDir()) : config))
    return rc;
  if (ports.size() > 1 && !trace.empty())
    for (const std::string& p : ports)
      if (const int rc = CheckOutputs(report, TracePathForPort(trace, p), haveFirmware ? firmware : std::string(),
                                      config.empty() ? ConfigFilePathFor(ExeDir(), UserConfigDir()) : config))
        return rc;
  if (haveFirmware) {
    caption = buttonText;
    if (!UseFirmwareFile(firmware, caption)) return 1;
  }
  sRunPass pass;
  if (!retryReport.empty()) {
    if (const int rc = ReadRetryReport(retryReport, anyFirmware, havePort, list)) return rc;
    pass.Marker = RetryMarkerText(list);
  }
  gReportPath = report;

  TerminalLog log(stdout, console.Color);
  CliView view(log, console.Bar);

  WatchInterrupts(gInterrupts, WriteWhatIsKnown);

  // "Port COM5, address 1 to 3" in the user's language, before the log.
  auto PrintRunHeader = [&](const std::string& cap, const std::string& portNames, bool several) {
    std::string where;
    if (!list.empty())
      where = (russian ? "адреса " : "addresses ") + AddressListText(list);
    else if (haveTo)
      where = russian ? "адреса с " + std::to_string(first) + " по " + std::to_string(to)
                      : "address " + std::to_string(first) + " to " + std::to_string(to);
    else
      where = (russian ? "адрес " : "address ") + std::to_string(first);
    const char* portWord = russian ? (several ? "Порты" : "Порт") : (several ? "Ports" : "Port");
    ConsolePrintf(stderr, "%s\n%s %s, %s\n", cap.c_str(), portWord, portNames.c_str(), where.c_str());
  };
  sRunTiming timing;
  timing.PauseSteps = pause;
  // Beside the settings in use: a test's own config.ini keeps its own checksums.
  const std::string checksumBook = ChecksumBookPathBeside(config.empty() ? ConfigFilePath() : config);
  if (ports.size() > 1) {
    std::string names;
    for (const auto& p : ports) names += (names.empty() ? "" : ", ") + p;
    PrintRunHeader(caption, names, true);
    sBusesRun buses;
    buses.Ports = ports;
    buses.First = first;
    buses.Last = haveTo ? to : first;
    buses.Serial = haveTo;
    buses.List = list;
    buses.Scan = scan;
    buses.Tries = tries;
    buses.Timing = timing;
    buses.Report = report;
    buses.Trace = trace;
    buses.Color = console.Color;
    buses.Bar = console.Bar;
    buses.ChecksumBook = checksumBook;
    const int rc = RunBuses(buses, gInterrupts);
    return gInterrupts > 0 ? 130 : rc;
  }
  PrintRunHeader(caption, sProtoSettings.ComPort, false);
  const int rc = scan ? Census(view, first, haveTo ? to : first, tries, timing, report, trace)
                      : LoadRun(view, first, haveTo ? to : first, haveTo, list, pass, timing, report, trace, checksumBook);
  // A stopped run may have left addresses untouched: never report it as a complete one.
  return gInterrupts > 0 ? 130 : rc;
}
