/*
 * Reads the command line in two stages. ParseCliArgs goes from left to right, checks each value by
 * itself and stops at the first mistake; CliArgsCombine then judges whether the options given fit
 * together. Both leave a Russian message in error when they refuse. Call them in that order, since
 * the second relies on the Have flags and lists filled by the first.
 */
#include "ui/cli/CliArgs.h"

#include <cstring>

#include "common/IniFileUnit.h"
#include "common/UiRulesUnit.h"
#include "run/RetryUnit.h"

namespace {
// Writes to out only on success, so a refused value leaves the earlier one or the default in
// place.
bool ParseNumber(const char* text, int lo, int hi, int& out) {
  int v;
  if (!TryStrToInt(text, v) || v < lo || v > hi) return false;
  out = v;
  return true;
}
}  // namespace

eCliArgs ParseCliArgs(const std::vector<std::string>& args, sCliArgs& out, std::string& error) {
  // Starts from the defaults, so nothing remains from an earlier parse. After Wrong, out holds
  // whatever was read up to the mistake.
  out = sCliArgs{};
  const int argc = static_cast<int>(args.size());
  auto wrong = [&](const std::string& message) {
    error = message;
    return eCliArgs::Wrong;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = args[i];
    // An option's value; none when the arguments end or the next one is an option itself
    // ("--trace --scan" must not write a file named --scan).
    std::string valueError;
    // Moves i past the value only when it accepts one. For "--trace --scan" it returns null and
    // adds the name of the option found to the message. A single dash is let through, so "--to -5"
    // reaches the range check and fails there. The pointer refers into args.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      if (std::strncmp(args[i + 1].c_str(), "--", 2) == 0) {
        valueError = ", а не параметр «" + args[i + 1] + "»";
        return nullptr;
      }
      return args[++i].c_str();
    };
    if (a == "--help" || a == "-h") {
      return eCliArgs::Help;
    } else if (a == "--config") {
      const char* v = value();
      if (!v || !*v) return wrong("--config: нужно имя файла настроек" + valueError);
      out.Config = v;
    } else if (a == "--port") {
      const char* v = value();
      if (!v || !*v) return wrong("--port: нужно имя порта" + valueError);
      // Port keeps the last name given, while Ports collects all of them.
      out.Port = v;
      out.Ports.push_back(v);
      out.HavePort = true;
    } else if (a == "--address") {
      const char* v = value();
      std::string listError;
      out.HaveAddress = true;
      // A repeated --address replaces the earlier list instead of adding to it.
      out.List.clear();
      int plain = 0;
      // Tells a bad number from a list: "300" is a number out of range and is refused here, while
      // "1-5" is no number and goes on to the list check below. "7" sets First and leaves List
      // empty.
      if (!v || (TryStrToInt(v, plain) && !ParseNumber(v, 1, 247, out.First)))
        return wrong("--address: нужен номер от 1 до 247" + valueError);
      // Not one number: a list, or a range written as one.
      if (!ParseNumber(v, 1, 247, out.First) && !ParseAddressList(v, kDeviceAddressRange, out.List, listError))
        return wrong("--address: нужен номер от 1 до 247 или список вида 1-5,8,12: " + listError);
    } else if (a == "--to") {
      const char* v = value();
      // The lowest accepted value is 1, so To stays at its default 0 only when the option is
      // absent.
      if (!v || !ParseNumber(v, 1, 247, out.To)) return wrong("--to: нужен номер от 1 до 247" + valueError);
      out.HaveTo = true;
    } else if (a == "--pause") {
      const char* v = value();
      if (!v || !ParseNumber(v, 0, 600, out.Pause))
        return wrong("--pause: нужно число шагов от 0 до 600" + valueError);
    } else if (a == "--scan") {
      out.Scan = true;
    } else if (a == "--tries") {
      const char* v = value();
      if (!v || !ParseNumber(v, 1, 100, out.Tries)) return wrong("--tries: нужно число от 1 до 100" + valueError);
    } else if (a == "--report") {
      const char* v = value();
      if (!v || !*v) return wrong("--report: нужно имя файла" + valueError);
      out.Report = v;
    } else if (a == "--report-format") {
      const char* v = value();
      // A missing value becomes an empty string, which matches neither form and so ends in the
      // message below.
      const std::string form = v ? v : "";
      if (form == "csv") out.ReportForm = eReportForm::Machine;
      else if (form == "excel") out.ReportForm = eReportForm::Spreadsheet;
      else return wrong("--report-format: нужно csv или excel" + (v ? ", а не «" + form + "»" : valueError));
      out.HaveReportForm = true;
    } else if (a == "--trace") {
      const char* v = value();
      if (!v || !*v) return wrong("--trace: нужно имя файла" + valueError);
      out.Trace = v;
    } else if (a == "--firmware") {
      const char* v = value();
      if (!v || !*v) return wrong("--firmware: нужно имя файла" + valueError);
      out.Firmware = v;
      out.HaveFirmware = true;
    } else if (a == "--retry-failed") {
      const char* v = value();
      if (!v || !*v) return wrong("--retry-failed: нужно имя файла отчёта" + valueError);
      out.RetryReport = v;
    } else if (a == "--any-firmware") {
      out.AnyFirmware = true;
    } else if (a == "--fast") {
      // Fast and Debug have three states: -1 not given, 0 off, 1 on. When both forms are given,
      // the later one wins.
      out.Fast = 1;
    } else if (a == "--no-fast") {
      out.Fast = 0;
    } else if (a == "--debug") {
      out.Debug = 1;
    } else if (a == "--no-debug") {
      out.Debug = 0;
    } else {
      return wrong("неизвестный параметр «" + a + "»");
    }
  }
  return eCliArgs::Run;
}

bool SplitPortMove(const std::string& value, std::string& from, std::string& to) {
  // Splits at the first "=", so "A=B=C" gives "A" and "B=C", and "=B" gives an empty old name.
  // Such values still return true; PortMovesFit refuses them. Without "=" the outputs are left
  // untouched.
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos) return false;
  from = value.substr(0, eq);
  to = value.substr(eq + 1);
  return true;
}

namespace {
// --port OLD=NEW only moves a report's port; a lone --port NEW stands beside no move.
bool PortMovesFit(const sCliArgs& a, std::string& error) {
  std::string from, to;
  int lone = 0;
  for (const std::string& p : a.Ports) {
    // A plain name is only counted here; whether it may stand depends on the whole list, so that
    // is decided after the loop.
    if (!SplitPortMove(p, from, to)) {
      ++lone;
      continue;
    }
    if (a.RetryReport.empty()) {
      error = "--port " + p + ": СТАРЫЙ=НОВЫЙ — только вместе с --retry-failed";
      return false;
    }
    if (from.empty() || to.empty() || to.find('=') != std::string::npos) {
      error = "--port: нужно СТАРЫЙ=НОВЫЙ (порт из отчёта и порт, на котором он теперь), а не «" + p + "»";
      return false;
    }
  }
  // With a retry, one plain port alone passes and so do several moves; two plain ports, or a plain
  // one beside a move, are refused. Without a retry, several plain ports are an ordinary run on
  // several buses.
  if (!a.RetryReport.empty() && lone > 0 && a.Ports.size() > 1) {
    error = "--retry-failed: порт без «=» указывается один раз, для отчёта одного порта; порты отчёта "
            "нескольких шин переназначаются как --port СТАРЫЙ=НОВЫЙ";
    return false;
  }
  return true;
}
}  // namespace

bool CliArgsCombine(const sCliArgs& a, std::string& error) {
  // The first rule broken gives the message, and the chain then falls through to the final return
  // false. PortMovesFit returns on its own because it has already set its message.
  if (!a.List.empty() && a.HaveTo) error = "--to: не вместе со списком адресов в --address";
  else if (!a.RetryReport.empty() && (a.HaveAddress || a.HaveTo || a.Scan))
    error = "--retry-failed: адреса берутся из отчёта; --address, --to и --scan с ним не указываются";
  else if (!PortMovesFit(a, error)) return false;
  else if (a.AnyFirmware && a.RetryReport.empty()) error = "--any-firmware: только вместе с --retry-failed";
  else if (a.HaveReportForm && a.Report.empty()) error = "--report-format: только вместе с --report";
  else if (a.Scan && !a.List.empty()) error = "--scan: опрашивает диапазон --address N --to M, а не список";
  else return true;
  return false;
}
