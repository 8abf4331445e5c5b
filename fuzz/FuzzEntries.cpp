/*
 * Feeds arbitrary bytes to the program's readers and checks properties that must hold for any
 * input: values stay in range, refusals give a reason, and written text reads back the same. Each
 * entry shapes the bytes into its reader's input, runs the reader and returns at the first broken
 * property with a sentence naming it. The settings and firmware entries work on the globals
 * sProtoSettings and sFwImageInfo, so they must not run alongside other code that uses them.
 * Callers can reach the entries by name through kFuzzEntries.
 */
#include "fuzz/FuzzEntries.h"

#include <algorithm>
#include <vector>

#include "common/FwFileUnit.h"
#include "common/GlobalsUnit.h"
#include "common/IniFileUnit.h"
#include "common/UiRulesUnit.h"
#include "link/NetPortUnit.h"
#include "run/RetryUnit.h"
#include "ui/cli/CliArgs.h"

namespace {

// The length is passed along, so a zero byte in the input stays in the string instead of ending
// it.
std::string Text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

bool InRange(int v, sSpinRange r) { return v >= r.Min && v <= r.Max; }

// Ascending, no repeats, every one a bus address.
bool SoundAddresses(const std::vector<int>& a, sSpinRange r) {
  // One comparison with the previous element finds both a repeat and a wrong order: 4, 4 and 5, 4
  // each fail at i = 1. An empty list passes.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!InRange(a[i], r) || (i > 0 && a[i] <= a[i - 1])) return false;
  return true;
}

}  // namespace

std::string FuzzConfigIni(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = Text(data, size);
  // Reset before reading, so that settings left by an earlier input cannot decide the result for
  // this one.
  ResetProtoSettings();
  ReadProtoSettingsBytes(bytes);
  const sProtoSettingsRec& s = sProtoSettings;
  // A negative wait would end up unsigned: weeks.
  for (std::int32_t t : {s.ModbusEofTimeout.load(), s.BootloaderEofTimeout.load(), s.ProtoDefaultTimeout.load(),
                         s.ProtoWriteProgMemTimeout.load(), s.ProtoCalcFwCrcTimeout.load(), s.FastBootWait.load()})
    if (t < 0) return "a negative time read: " + std::to_string(t);
  if (s.LineEcho < 0 || s.LineEcho > 2) return "LINE_ECHO beyond 0..2: " + std::to_string(s.LineEcho.load());
  ResetProtoSettings();

  // Every byte the program did not change stays as it was.
  CIniFile ini{std::string()};
  ini.LoadBytes(bytes);
  // Has to come before the SetString calls, which change the bytes on purpose.
  if (ini.Bytes() != bytes) return "the file is not written back as it was read";
  // What a save writes, the next start reads.
  ini.SetString("PROTO_SETTINGS", "COMPORT", "COM7");
  ini.SetString("PROTO_SETTINGS", "PROTO_TRY_CNT", "5");
  CIniFile again{std::string()};
  again.LoadBytes(ini.Bytes());
  // The fallback given to each read differs from the value saved, so a key that got lost fails as
  // well as one that changed.
  if (again.ReadString("PROTO_SETTINGS", "COMPORT", "") != "COM7") return "COMPORT saved is not read back";
  if (again.ReadInteger("PROTO_SETTINGS", "PROTO_TRY_CNT", -1) != 5) return "PROTO_TRY_CNT saved is not read back";
  return {};
}

std::string FuzzFwTag(const std::uint8_t* data, std::size_t size) {
  // A file beyond this is refused before its tag is looked at.
  if (size > static_cast<std::size_t>(kMaxFwFileSize)) return {};
  std::uint16_t devId = 0, version = 0;
  const int rc = ParseFwIdTag(data, static_cast<std::int32_t>(size), devId, version);
  if (rc != kTagOk && rc != kTagNoMarker && rc != kTagNoDevId && rc != kTagNoVersion && rc != kTagBadNumber)
    return "an answer that is no tag verdict: " + std::to_string(rc);
  // The image in use is taken exactly when its tag reads, with the tag's fields.
  const sFwImageInfoRec before = sFwImageInfo;
  std::string caption;
  const bool taken = PrepareFwImageFrom(data, static_cast<std::int32_t>(size), caption, nullptr);
  const sFwImageInfoRec now = sFwImageInfo;
  // Put back before any of the checks can return. A taken image's Data points into the caller's
  // input, as the check below demands, and that pointer must not stay in the global after the
  // input is gone.
  sFwImageInfo = before;
  // Fails both ways: an image taken although its tag does not read, and one refused although it
  // does.
  if (taken != (rc == kTagOk)) return "the image is taken or refused against its tag's verdict";
  if (taken && (now.DevId != devId || now.Version != version || now.Data != data))
    return "the image in use does not carry its tag's fields";
  return {};
}

std::string FuzzRetryReport(const std::uint8_t* data, std::size_t size) {
  sReportRetry r;
  // Filled with values no valid result can hold, so a reader that leaves old contents in place is
  // noticed: -1 is outside 1..247.
  r.Addresses = {-1};
  r.Port = "stale";
  r.Ports = {{"stale", {-1}}};
  switch (ReadReportForRetry(Text(data, size), r)) {
    case eReportRetry::Ok:
      if (r.Addresses.empty() || r.Ports.empty()) return "accepted with nothing to retry";
      for (int a : r.Addresses)
        if (!InRange(a, kDeviceAddressRange)) return "accepted an address beyond 1..247: " + std::to_string(a);
      for (const sPortRetry& p : r.Ports) {
        if (p.Addresses.empty()) return "a port with nothing to retry";
        if (std::find(r.ReportPorts.begin(), r.ReportPorts.end(), p.Port) == r.ReportPorts.end())
          return "a port to retry the report does not name";
        for (std::size_t i = 0; i < p.Addresses.size(); ++i) {
          if (!InRange(p.Addresses[i], kDeviceAddressRange)) return "a port's address beyond 1..247";
          // Searches only the elements before i, so the order may be free but a repeat is found:
          // in 5, 3, 5 the last one matches the first.
          if (std::find(p.Addresses.begin(), p.Addresses.begin() + i, p.Addresses[i]) != p.Addresses.begin() + i)
            return "an address twice on one port";
        }
      }
      return {};
    case eReportRetry::NothingToRetry:
      // Only the addresses and ports to retry must be empty here; the report's other fields may be
      // filled, unlike after a refusal.
      if (!r.Addresses.empty() || !r.Ports.empty()) return "nothing to retry, yet addresses";
      return {};
    case eReportRetry::NotOurs:
    case eReportRetry::NotALoadRun:
      if (!r.Addresses.empty() || !r.Port.empty() || !r.FwSha256.empty() || !r.FwFile.empty() || !r.Ports.empty() ||
          !r.ReportPorts.empty())
        return "a refused report left something behind";
      return {};
  }
  // Reached only when the reader returns a value outside the four cases above. With no default in
  // the switch, a compiler can also warn when a new verdict is not handled.
  return "an answer that is no verdict";
}

std::string FuzzAddressList(const std::uint8_t* data, std::size_t size) {
  const std::string text = Text(data, size);
  // The -1 must be gone after a list is accepted, or the range check below fails.
  std::vector<int> got = {-1};
  std::string error;
  if (ParseAddressList(text, kDeviceAddressRange, got, error)) {
    if (got.empty()) return "a list taken with no address";
    if (!SoundAddresses(got, kDeviceAddressRange)) return "a list taken out of order or beyond 1..247";
    // The log's form ("4, 12–24"), typed back, names the same addresses.
    std::string shown = AddressListText(got), typed;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // The en dash takes three bytes in UTF-8, so three are compared, and i moves two further
      // with the loop adding the third. "4, 12–24" becomes "4,12-24".
      if (shown.compare(i, 3, "\u2013") == 0) {
        typed += '-';
        i += 2;
      } else if (shown[i] != ' ') {
        typed += shown[i];
      }
    }
    std::vector<int> back;
    if (!ParseAddressList(typed, kDeviceAddressRange, back, error) || back != got)
      return "the log's form «" + shown + "» does not read back";
  } else if (error.empty()) {
    return "a list refused without a reason";
  }
  // The windows' address fields read typed text too.
  for (sSpinRange r : {kDeviceAddressRange, kDeviceToAddressRange})
    if (!InRange(SpinValueFromText(text, r), r)) return "a typed address field beyond its limits";
  return {};
}

std::string FuzzCliArgs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"seedflash-cli"};
  std::string arg;
  // A zero byte ends an argument, and two in a row give an empty one. The bytes "a", 0, "b" become
  // the arguments "a" and "b" after the program name.
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  // The last argument has no zero byte after it and is added here. Empty input adds nothing, which
  // tests the command line with the program name alone.
  if (size > 0) args.push_back(arg);
  sCliArgs a;
  std::string error;
  switch (ParseCliArgs(args, a, error)) {
    case eCliArgs::Help: return {};
    case eCliArgs::Wrong: return error.empty() ? "wrong arguments without a reason" : std::string();
    case eCliArgs::Run: break;
  }
  if (!InRange(a.First, kDeviceAddressRange)) return "--address beyond 1..247";
  // Without --to the field must still be 0, so a value cannot slip in without its flag.
  if (a.HaveTo ? !InRange(a.To, kDeviceAddressRange) : a.To != 0) return "--to beyond 1..247";
  if (a.Pause < 0 || a.Pause > 600) return "--pause beyond 0..600";
  if (a.Tries < 0 || a.Tries > 100) return "--tries beyond 1..100";
  if (!SoundAddresses(a.List, kDeviceAddressRange)) return "an address list out of order or beyond 1..247";
  for (const std::string& p : a.Ports)
    if (p.empty()) return "an empty port name taken";
  // HavePort must be true exactly when Ports has an entry, and Port must then repeat the last one:
  // COM3 followed by COM5 leaves COM5.
  if (a.HavePort != !a.Ports.empty() || (a.HavePort && a.Port != a.Ports.back())) return "the port is not the last --port";
  if (!a.HaveReportForm && a.ReportForm != eReportForm::Machine) return "the report's form changed without --report-format";
  // Refusing the combination is a valid outcome, so only a refusal with an empty error counts as a
  // failure.
  if (!CliArgsCombine(a, error) && error.empty()) return "options refused together without a reason";
  return {};
}

std::string FuzzTelnetRx(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the read size; the rest is the stream.
  if (size == 0) return {};
  // Gives read sizes from 1 to 16: a first byte of 35 leaves 3 after the modulo, so reads of 4
  // bytes. It is never 0, which would keep the loop in run from advancing.
  const std::size_t step = data[0] % 16 + 1;
  const std::uint8_t* in = data + 1;
  const std::size_t n = size - 1;
  struct sResult {
    std::vector<std::uint8_t> Data, Reply;
    std::vector<CTelnetCodec::sComAnswer> Answers;
  };
  auto run = [&](std::size_t chunk) {
    CTelnetCodec codec;
    // Both runs greet first, so they start from the same state. What Greeting returns is not added
    // to Reply, which holds only what Feed produced.
    codec.Greeting();
    sResult r;
    for (std::size_t at = 0; at < n; at += chunk) {
      codec.Feed(in + at, std::min(chunk, n - at), r.Data, r.Reply);
      for (auto& a : codec.TakeAnswers()) r.Answers.push_back(std::move(a));
    }
    return r;
  };
  // The same stream goes through once in a single read and once in small ones. A sequence split
  // between two reads must come out as if it had arrived whole.
  const sResult whole = run(n == 0 ? 1 : n), cut = run(step);
  if (whole.Data != cut.Data) return "the data depends on where the reads cut the stream";
  if (whole.Reply != cut.Reply) return "the answers depend on where the reads cut the stream";
  // Answers beyond what the codec keeps between two takes are lost by the one that took
  // fewer times: compared only within that.
  if (whole.Answers.size() < CTelnetCodec::kMaxAnswers) {
    if (whole.Answers.size() != cut.Answers.size()) return "the COM-PORT answers depend on the cuts";
    for (std::size_t i = 0; i < whole.Answers.size(); ++i)
      if (whole.Answers[i].Command != cut.Answers[i].Command || whole.Answers[i].Value != cut.Answers[i].Value)
        return "a COM-PORT answer depends on the cuts";
  }
  if (whole.Data.size() > n) return "more data out than bytes in";
  // Every answer is a whole negotiation (IAC, a verb, an option) and never an echo agreed to.
  if (whole.Reply.size() % 3 != 0) return "an answer that is not IAC, verb, option";
  // The size check above makes i + 1 and i + 2 valid indexes here.
  for (std::size_t i = 0; i < whole.Reply.size(); i += 3) {
    // Telnet numbers WILL, WONT, DO and DONT consecutively, so one range test covers all four
    // verbs.
    if (whole.Reply[i] != kTnIac || whole.Reply[i + 1] < kTnWill || whole.Reply[i + 1] > kTnDont)
      return "an answer that is not IAC, verb, option";
    // Option 1 is telnet's echo. WONT and DONT for it pass, since they refuse it.
    if (whole.Reply[i + 2] == 1 && (whole.Reply[i + 1] == kTnWill || whole.Reply[i + 1] == kTnDo))
      return "echo agreed to";
  }
  // Escaping the data and reading it back gives it again.
  std::vector<std::uint8_t> esc, back, reply;
  CTelnetCodec::Escape(whole.Data.data(), whole.Data.size(), esc);
  CTelnetCodec codec;
  // A fresh codec, so no state from the runs above can help or disturb. Any reply means that a
  // data byte was taken for a command.
  codec.Feed(esc.data(), esc.size(), back, reply);
  if (back != whole.Data || !reply.empty()) return "escaped data does not read back as itself";
  return {};
}

// The size is also fixed in the header, so a new entry needs both changed. Too few rows would
// still compile and leave a null Name and Run at the end.
const sFuzzEntry kFuzzEntries[6] = {{"config_ini", FuzzConfigIni},
                                    {"fw_tag", FuzzFwTag},
                                    {"retry_report", FuzzRetryReport},
                                    {"address_list", FuzzAddressList},
                                    {"cli_args", FuzzCliArgs},
                                    {"telnet_rx", FuzzTelnetRx}};
