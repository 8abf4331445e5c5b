/*
 * Turns the command line into an Options value and sensor settings back into text. ParseArgs walks
 * the arguments and hands each sensor description to ParseSensorDesc and each line effect to
 * ParseLineEffect; both cut their text with Split and check numbers with Number, and faults inside
 * a description go through Fault. Failures come back as false with a message for the user, and
 * ParseArgs and ParseSensorDesc fill their result only when everything was accepted. Describe
 * prints a configuration with its faults in the syntax the parser reads. No state is kept between
 * calls.
 */
#include "sim/SimOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "proto/FrameRulesUnit.h"

namespace seedsim {
namespace {

// Gives one item more than there are separators, empty ones included: "a,,b" yields three, and an
// empty string yields one empty item. Callers rely on this when they read parts[0] without a size
// check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Decimal or 0x-hex, optional k (×1024) suffix when allowed; whole string, within [lo, hi].
bool Number(const std::string& text, long long lo, long long hi, long long* out,
            bool allowK = false) {
  std::string s = text;
  long long mul = 1;
  // k is not a hex digit, so stripping it cannot damage a 0x number; "0x40k" is 64 times 1024.
  if (allowK && !s.empty() && (s.back() == 'k' || s.back() == 'K')) {
    mul = 1024;
    s.pop_back();
  }
  // strtoll would accept a sign or leading space by itself, so those are turned away first.
  if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
  // strtoll sets errno on overflow but never clears it, so an old value would make a good number
  // look bad.
  errno = 0;
  char* end = nullptr;
  // Base 0 picks the base from the prefix, so a leading zero means octal: "010" is 8, while "08"
  // stops at the 8 and is refused by the end check below.
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  v *= mul;
  // The range applies after the multiplication: for page, limited to 65535, "63k" passes as 64512
  // but "64k" is 65536 and is refused. On failure the caller's value is left as it was.
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Looks the word up by comparing it with the name of each code 0 to 4 and stores the code that
// matched. The match is exact, so upper case is refused unless ParityName itself uses it.
bool Parity(const std::string& s, std::uint8_t* out) {
  for (int i = 0; i < 5; ++i)
    if (s == ParityName(std::uint8_t(i))) {
      *out = std::uint8_t(i);
      return true;
    }
  return false;
}

// Adds one fault to those already set, so repeated fault keys combine. Each branch also fixes how
// many colon-separated parts its kind takes; a known kind with too many or too few falls through
// to the final else and is reported like an unknown one.
bool Fault(const std::string& text, Faults* f, std::string* error) {
  auto parts = Split(text, ':');
  const std::string& kind = parts[0];
  auto bad = [&] {
    *error = "bad fault '" + text + "'";
    return false;
  };
  // A missing argument counts as a bad one, so branches need no separate size check before asking.
  // The k suffix is not accepted here.
  auto arg = [&](std::size_t i, long long lo, long long hi, long long* v) {
    return i < parts.size() && Number(parts[i], lo, hi, v);
  };
  long long a = 0, b = 0;
  if (kind == "silent" && parts.size() == 1) {
    f->silent = true;
  } else if (kind == "badcrc" && parts.size() <= 2) {
    if (parts.size() == 1) {
      // -1 stands for every reply and a positive number for that one reply; Describe tells the two
      // apart the same way.
      f->badCrcReply = -1;
    } else {
      if (!arg(1, 1, 1000000, &a)) return bad();
      // Counts such as this start at 1 because Describe takes 0 in these fields to mean that the
      // fault is off.
      f->badCrcReply = int(a);
    }
  } else if (kind == "exception" && parts.size() == 1) {
    f->modbusException = true;
  } else if (kind == "noboot" && parts.size() == 1) {
    f->noBootFunction = true;
  } else if (kind == "wrongaddr" && parts.size() <= 2) {
    // Preset for the short form: "wrongaddr" alone keeps 1, and the range check runs only when a
    // second part was given.
    a = 1;
    if (parts.size() == 2 && !arg(1, 1, 255, &a)) return bad();
    f->wrongAddressReply = int(a);
  } else if (kind == "split" && parts.size() == 3) {
    // At least two pieces, as one piece would be no split; the gap may be 0, which still sends
    // separate pieces.
    if (!arg(1, 2, 1000, &a) || !arg(2, 0, 60000, &b)) return bad();
    f->splitPieces = int(a);
    f->splitGapMs = int(b);
  } else if (kind == "delay" && parts.size() == 2) {
    if (!arg(1, 0, 600000, &a)) return bad();
    f->delayMs = int(a);
  } else if (kind == "babble" && parts.size() <= 2) {
    // Set before the limit is checked, so a bad limit leaves f half changed. That does no harm
    // here because ParseSensorDesc discards its whole working copy when this returns false.
    f->babble = true;
    if (parts.size() == 2) {
      if (!arg(1, 1, 100000000, &a)) return bad();
      f->babbleLimit = int(a);
    }
  } else if (kind == "writeerr" && parts.size() == 2) {
    if (!arg(1, 1, 1000000, &a)) return bad();
    f->writeErrorAtPage = int(a);
  } else if (kind == "powerloss" && parts.size() == 2) {
    if (!arg(1, 1, 1000000, &a)) return bad();
    f->powerLossAfterPages = int(a);
  } else if (kind == "mute" && parts.size() == 2) {
    if (!arg(1, 1, 255, &a)) return bad();
    f->muteBootCommand = int(a);
  } else if (kind == "deafwrite" && parts.size() == 1) {
    f->deafWrite = true;
  } else if (kind == "pingcheck" && parts.size() == 1) {
    f->pingCheck = true;
  } else if (kind == "nostart" && parts.size() == 1) {
    f->appNeverStarts = true;
  } else if (kind == "earlyack" && parts.size() == 1) {
    f->earlyAck = true;
  } else if (kind == "exitlost" && parts.size() == 1) {
    f->exitAnswerLost = true;
  } else if (kind == "babbleafter" && (parts.size() == 2 || parts.size() == 3)) {
    if (!arg(1, 1, 1000000, &a)) return bad();
    if (parts.size() == 3 && !arg(2, 1, 86400000, &b)) return bad();
    f->babbleAfterPage = int(a);
    // Without the third part the duration already in the faults stays, so the default lives in
    // Faults and not here.
    if (parts.size() == 3) f->babbleMs = int(b);
  } else {
    return bad();
  }
  return true;
}

}  // namespace

// Reads the comma list into a working copy that starts from SensorConfig's defaults, so a key left
// out keeps its default. The copy reaches *out only at the end; after an error *out is unchanged
// and *error says which item was wrong.
bool ParseSensorDesc(const std::string& desc, SensorConfig* out, std::string* error) {
  SensorConfig c;
  bool bootBaud = false, bootParity = false, bootStop = false;
  std::set<std::string> seen;
  for (const std::string& item : Split(desc, ',')) {
    // Only the first '=' separates, so a later one belongs to the value. An empty item, as a
    // trailing comma leaves, has no '=' and is refused, as is an item with an empty key.
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "expected key=value, got '" + item + "'";
      return false;
    }
    const std::string key = item.substr(0, eq), val = item.substr(eq + 1);
    // insert reports false for a key already in the set. Faults are exempt because several may be
    // given, each adding to c.faults.
    if (key != "fault" && !seen.insert(key).second) {
      *error = "'" + key + "' given twice";
      return false;
    }
    long long v = 0;
    // Leaves the number in v for the branch that asked. The limits each branch passes also keep
    // its cast from losing bits: an address of at most 247 fits a uint8_t, a type of at most
    // 0xFFFF a uint16_t. Text that is no number and a number out of range get the same message.
    auto num = [&](long long lo, long long hi, bool allowK = false) {
      if (Number(val, lo, hi, &v, allowK)) return true;
      *error = "bad value for " + key + ": '" + val + "' (" + std::to_string(lo) + ".." +
               std::to_string(hi) + ")";
      return false;
    };
    auto parity = [&](std::uint8_t* p) {
      if (Parity(val, p)) return true;
      *error = "bad value for " + key + ": '" + val + "' (none, odd, even, mark or space)";
      return false;
    };
    // Stores a code and not the count: one stop bit is 0, two are 2.
    auto stop = [&](std::uint8_t* s) {
      if (val == "1") *s = 0;
      else if (val == "2") *s = 2;
      else {
        *error = "bad value for " + key + ": '" + val + "' (1 or 2)";
        return false;
      }
      return true;
    };
    if (key == "addr") {
      if (!num(1, 247)) return false;
      c.address = std::uint8_t(v);
    } else if (key == "type") {
      if (!num(0, 0xFFFF)) return false;
      c.devId = std::uint16_t(v);
    } else if (key == "version") {
      if (!num(0, 0xFFFF)) return false;
      c.version = std::uint16_t(v);
    } else if (key == "page") {
      if (!num(0, 0xFFFF, true)) return false;
      c.pageSize = std::uint32_t(v);
    } else if (key == "flash") {
      // The upper limit is 16 MiB, so "16384k" is the largest value with a suffix; a flash of zero
      // bytes is refused.
      if (!num(1, 16 * 1024 * 1024, true)) return false;
      c.flashSize = std::uint32_t(v);
    } else if (key == "baud") {
      if (!num(50, 4000000)) return false;
      c.app.baud = std::int32_t(v);
    } else if (key == "parity") {
      if (!parity(&c.app.parity)) return false;
    } else if (key == "stop") {
      if (!stop(&c.app.stopBits)) return false;
    } else if (key == "bootbaud") {
      if (!num(50, 4000000)) return false;
      c.boot.baud = std::int32_t(v);
      // Remembers that the key was given, since the value alone cannot show it: the user may have
      // asked for exactly the default.
      bootBaud = true;
    } else if (key == "bootparity") {
      if (!parity(&c.boot.parity)) return false;
      bootParity = true;
    } else if (key == "bootstop") {
      if (!stop(&c.boot.stopBits)) return false;
      bootStop = true;
    } else if (key == "bootaddr") {
      if (val == "own") c.bootAddress = BootAddress::Own;
      else if (val == "std") c.bootAddress = BootAddress::Standard;
      else if (val == "both") c.bootAddress = BootAddress::Both;
      else {
        *error = "bad value for bootaddr: '" + val + "' (own, std or both)";
        return false;
      }
    } else if (key == "boot") {
      if (!num(0, 1)) return false;
      c.startInBootloader = v == 1;
    } else if (key == "check") {
      if (!num(0, 600000)) return false;
      c.bootCheckMs = std::uint32_t(v);
    } else if (key == "latency") {
      if (!num(0, 600000)) return false;
      c.latencyMs = std::uint32_t(v);
    } else if (key == "write") {
      if (!num(0, 600000)) return false;
      c.pageWriteMs = std::uint32_t(v);
    } else if (key == "transit") {
      if (!num(0, 600000)) return false;
      c.transitMs = std::uint32_t(v);
    } else if (key == "twin") {
      if (!num(0, 1)) return false;
      c.twin = v == 1;
    } else if (key == "fault") {
      if (!Fault(val, &c.faults, error)) return false;
    } else {
      *error = "unknown key '" + key + "'";
      return false;
    }
  }
  // Done after the loop so that the order of keys does not matter. With
  // "bootbaud=9600,baud=115200" the bootloader keeps 9600 but takes its parity and stop bits from
  // the application settings.
  if (!bootBaud) c.boot.baud = c.app.baud;
  if (!bootParity) c.boot.parity = c.app.parity;
  if (!bootStop) c.boot.stopBits = c.app.stopBits;
  *out = c;
  return true;
}

// Writes straight into *line, so effects from repeated options add up and a later one of the same
// kind replaces the earlier. Arguments are all checked before a field is set, which leaves *line
// unchanged when an effect is refused.
bool ParseLineEffect(const std::string& text, LineEffects* line, std::string* error) {
  auto parts = Split(text, ':');
  const std::string& kind = parts[0];
  long long a = 0, b = 0;
  auto arg = [&](std::size_t i, long long lo, long long hi, long long* v) {
    return i < parts.size() && Number(parts[i], lo, hi, v);
  };
  bool ok = true;
  if (kind == "echo" && parts.size() == 1) {
    line->echo = true;
  } else if (kind == "lead" && (parts.size() == 2 || parts.size() == 3)) {
    // Zero is a valid noise byte, which is why Line::Carry takes a negative leadByte, and not 0,
    // as no lead byte.
    ok = arg(1, 0, 255, &a) && (parts.size() == 2 || arg(2, 1, 1000000, &b));
    if (ok) {
      line->leadByte = int(a);
      // Reset to 1 when N is omitted, so "lead:0" after "lead:0:5" applies to every reply again.
      line->leadEvery = parts.size() == 3 ? int(b) : 1;
    }
  } else if (kind == "late" && parts.size() == 2) {
    ok = arg(1, 0, 600000, &a);
    if (ok) line->lateMs = int(a);
  } else if (kind == "chunk" && parts.size() == 3) {
    ok = arg(1, 1, 65536, &a) && arg(2, 0, 60000, &b);
    if (ok) {
      line->chunkBytes = int(a);
      line->chunkGapMs = int(b);
    }
  } else if (kind == "vanish" && parts.size() == 2) {
    ok = arg(1, 1, 100000000, &a);
    if (ok) line->vanishAtFrame = int(a);
  } else if (kind == "replug" && parts.size() == 2) {
    ok = arg(1, 1, 100000000, &a);
    if (ok) line->replugAtFrame = int(a);
  } else {
    ok = false;
  }
  if (!ok) *error = "bad line effect '" + text + "'";
  return ok;
}

// Collects into a local Options and copies it out only on success. Reading goes on after --help,
// so a bad argument behind it is still an error. The check that replug has a link waits until the
// loop is over, so --line and --link may come in either order.
bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* error) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value, so the loop does not read it again as an option. Whatever follows is
    // taken, even if it begins with dashes. An empty value is refused, which lets an empty
    // linkPath mean that no link was asked for.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = a + " needs a value";
        return false;
      }
      *v = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "--report-on-exit") {
      o.reportOnExit = true;
    } else if (a == "--any-line") {
      o.anyLine = true;
    } else if (a == "--line") {
      std::string effect;
      if (!value(&effect)) return false;
      // Passes the shared o.line and not a fresh one, so each further --line adds to the earlier
      // effects.
      if (!ParseLineEffect(effect, &o.line, error)) return false;
    } else if (a == "--link") {
      if (!value(&o.linkPath)) return false;
    } else if (a == "--sensor") {
      std::string desc;
      if (!value(&desc)) return false;
      SensorConfig c;
      std::string why;
      if (!ParseSensorDesc(desc, &c, &why)) {
        *error = "--sensor " + desc + ": " + why;
        return false;
      }
      // An address is shared only with a twin.
      for (const auto& other : o.sensors)
        if (other.address == c.address && !other.twin && !c.twin) {
          *error = "two sensors at address " + std::to_string(c.address) +
                   " (twin=1 lets one share it)";
          return false;
        }
      // One twin in a pair is enough. After a plain sensor at 5, one at 5 with twin=1 is accepted,
      // but a third without it clashes with the first. Two descriptions that both omit addr get
      // the same default address and clash likewise.
      o.sensors.push_back(c);
    } else {
      *error = "unknown argument '" + a + "'";
      return false;
    }
  }
  // The replugged line comes back under the link: without one nobody could find it again.
  if (o.line.replugAtFrame > 0 && o.linkPath.empty()) {
    *error = "--line replug:N needs --link PATH";
    return false;
  }
  *out = o;
  return true;
}

// Builds one line of text without a newline; main prints it for each sensor at start.
std::string Describe(const SensorConfig& c) {
  // Indexed by the numeric value of BootAddress, so the order and number of entries must follow
  // that enum.
  static const char* kBootAddr[] = {"own address", "standard address 1", "own and standard address"};
  char head[96];
  std::snprintf(head, sizeof head, "sensor %u type 0x%04X version 0x%04X", unsigned(c.address),
                unsigned(c.devId), unsigned(c.version));
  std::ostringstream o;
  o << head << ", " << (c.startInBootloader ? "starts in its bootloader" : "starts in its application")
    << ", application " << ToString(c.app) << ", bootloader " << ToString(c.boot) << " at its "
    << kBootAddr[int(c.bootAddress)] << ", page " << c.pageSize << ", flash " << c.flashSize;
  const Faults& f = c.faults;
  std::string faults;
  // Puts a space between faults but none before the first, so an empty string afterwards means
  // there are none.
  auto add = [&](const std::string& s) { faults += (faults.empty() ? "" : " ") + s; };
  if (f.silent) add("silent");
  if (f.badCrcReply == -1) add("badcrc");
  if (f.badCrcReply > 0) add("badcrc:" + std::to_string(f.badCrcReply));
  if (f.modbusException) add("exception");
  if (f.noBootFunction) add("noboot");
  if (f.wrongAddressReply) add("wrongaddr:" + std::to_string(f.wrongAddressReply));
  // Faults with arguments are printed in full, in the form Fault reads, so the text after "fault="
  // can be copied from here.
  if (f.splitPieces > 1) add("split:" + std::to_string(f.splitPieces) + ":" + std::to_string(f.splitGapMs));
  if (f.delayMs) add("delay:" + std::to_string(f.delayMs));
  // Shows the limit in force even when none was given, so a plain "babble" comes back with its
  // default number.
  if (f.babble) add("babble:" + std::to_string(f.babbleLimit));
  if (f.writeErrorAtPage) add("writeerr:" + std::to_string(f.writeErrorAtPage));
  if (f.powerLossAfterPages) add("powerloss:" + std::to_string(f.powerLossAfterPages));
  if (f.muteBootCommand) add("mute:" + std::to_string(f.muteBootCommand));
  if (f.deafWrite) add("deafwrite");
  if (f.pingCheck) add("pingcheck");
  if (f.appNeverStarts) add("nostart");
  if (f.earlyAck) add("earlyack");
  if (f.exitAnswerLost) add("exitlost");
  if (f.babbleAfterPage)
    add("babbleafter:" + std::to_string(f.babbleAfterPage) + ":" + std::to_string(f.babbleMs));
  // The sensor's own transit time; the delay that "late" sets belongs to the line and does not
  // show here.
  if (c.transitMs) o << ", replies " << c.transitMs << " ms in transit";
  if (!faults.empty()) o << ", faults " << faults;
  if (c.anyLine) o << ", hears any link settings";
  if (c.twin) o << ", may share its address (twin)";
  return o.str();
}

// Returned as it stands and printed by main for --help. The keys, ranges and defaults in it are
// typed by hand, so a change to a parser above or to a default in SensorConfig, Faults or
// LineEffects has to be repeated here.
std::string UsageText() {
  return R"(usage: seedsim [--link PATH] [--trace] [--sensor DESC]... [--line EFFECT]... [--report-on-exit]
               [--any-line]

A bus of virtual seed-flow sensors on a pseudo-terminal. The first line printed names
the serial port to use (the pty's slave side). Without --sensor the bus holds
address 1 (type 0x0600) and address 2 (type 0x0700); address 3 is nobody.

  --link PATH        also make PATH a symlink to the port (an existing symlink is
                     replaced, any other file is left alone and seedsim refuses)
  --trace            print every frame in and out, time-stamped, in hex, and every
                     change of a sensor's mode
  --sensor DESC      add a sensor; DESC is a comma list of key=value:
      addr=N             Modbus address 1..247 (default 1)
      type=N             device-type identifier (default 0x0600)
      version=N          firmware version, holding register 1 (default 0x0015)
      page=N             page size in bytes (default 1024)
      flash=N            flash size in bytes, k suffix allowed (default 64k)
      baud=N parity=P stop=1|2
                         application link settings (default 250000 odd 1);
                         P is none, odd, even, mark or space
      bootbaud=N bootparity=P bootstop=1|2
                         bootloader link settings (default: the application's)
      bootaddr=own|std|both
                         address the bootloader answers at (std is address 1)
      boot=0|1           start in the bootloader, as after an interrupted load
      check=MS           silence while the bootloader checks the firmware (1000)
      latency=MS         answer latency (1)
      write=MS           page write time (20)
      transit=MS         every reply reaches the line MS later, as through a
                         slow buffering adapter; the sensor itself keeps its
                         time (mode changes, page writes, check) (0)
      twin=0|1           may share its address with another sensor: both
                         answer, their replies one after the other (0)
      fault=F            may be repeated; F is one of
                           silent           hears, never answers
                           badcrc[:N]       corrupt CRC on every reply, or the N-th
                           exception        every Modbus request gets exception 1
                           noboot           a slave without the bootloader function: 0x42 gets
                                            exception 1, reads are answered
                           wrongaddr[:K]    replies carry address+K (default 1)
                           split:P:MS       each reply in P pieces, MS apart
                           delay:MS         each reply MS later, and the mode
                                            change it brings with it
                           babble[:BYTES]   keeps sending garbage after its first
                                            reply (65536 bytes at most by default)
                           writeerr:N       the N-th page write answers status 1
                           powerloss:N      dead after N page writes
                           mute:CMD         the bootloader never answers command
                                            CMD (e.g. 1 exit, 3 checksum)
                           deafwrite        while it writes a page (until its
                                            reply goes out) drops every request
                                            addressed to it
                           pingcheck        during its check answers the link
                                            check 0x02, drops everything else
                           nostart          answers the exit 0x01 but its
                                            application never starts: stays in
                                            its bootloader
                           earlyack         acknowledges a page write at once and
                                            programs it in the background, page
                                            after page (write time each); the
                                            checksum 0x03 sees only pages done
                           exitlost         the reply to the exit 0x01 is lost;
                                            the sensor exits all the same
                           babbleafter:N[:MS]
                                            after answering its N-th page write
                                            acts on nothing and sends garbage
                                            for MS ms (90000), then is silent
  --line EFFECT      what the line does to every frame (repeatable), as USB
                     adapters and long lines do:
                       echo             every byte sent comes straight back
                       lead:B[:N]       byte B (e.g. 0 or 0xFF) ahead of every
                                        reply, or of every N-th
                       late:MS          every reply MS later
                       chunk:BYTES:MS   replies arrive in chunks, MS apart
                       vanish:N         the line goes away at the N-th request
                                        (the adapter is pulled)
                       replug:N         the N-th request is lost: the adapter
                                        drops off and is back at once under the
                                        --link name (needs --link)
  --report-on-exit   print the report when seedsim ends (it always does)
  --any-line         every sensor hears requests at any link settings, and the
                     port's parity flags are kept cleared (for serial ports that
                     cannot carry the real settings, e.g. Wine's on a pty)
  --help             this text

Signals: SIGUSR1 prints the report; SIGINT or SIGTERM stop the bus, print the
report, remove the --link symlink and exit 0. Bad arguments exit 2.
)";
}

}  // namespace seedsim
