// seedflash-bench: runs the load over a virtual bus that emulates the wire's timing and sets
// each address's wall time against the floor its protocol allows, computed from the frames
// that crossed the wire. Prints figures; passes or fails nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/BenchForwarder.h"
#include "common/GlobalsUnit.h"
#include "common/LogUnit.h"
#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"
#include "link/ComPortUnit.h"
#include "run/BusSetUnit.h"
#include "run/UpgradeRunUnit.h"
#include "sim/SeedSim.h"

namespace {

using Clock = std::chrono::steady_clock;

// The network mode: the run reaches the bus through a loopback RFC 2217 server.
bool gNet = false;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- the bus, in a process of its own so that its CPU time is not the utility's ----

bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct BusStarted {
  std::string port;
  Clock::time_point start;  // the bus's time zero on our clock
};

struct BusProcess {
  pid_t pid = -1;
  int toBus = -1, fromBus = -1;
};

// The child serves the bus until the parent closes its pipe, then sends every frame back.
[[noreturn]] void ServeBus(const std::vector<seedsim::SensorConfig>& sensors, int in, int out) {
  seedsim::Bus bus;
  for (const auto& s : sensors) bus.AddSensor(s);
  const auto before = Clock::now();
  std::string error;
  if (!bus.Start(&error)) {
    std::fprintf(stderr, "seedflash-bench: the bus did not start: %s\n", error.c_str());
    ::_exit(1);
  }
  const std::int64_t t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  std::string port = bus.PortPath();
  CBenchForwarder forwarder;
  if (gNet) {
    if (!forwarder.Start(port)) {
      std::fprintf(stderr, "seedflash-bench: the loopback server did not start\n");
      ::_exit(1);
    }
    port = "rfc2217://127.0.0.1:" + std::to_string(forwarder.Port());
  }
  const std::uint32_t len = static_cast<std::uint32_t>(port.size());
  WriteAll(out, &t0, sizeof t0);
  WriteAll(out, &len, sizeof len);
  WriteAll(out, port.data(), port.size());
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  forwarder.Stop();
  bus.Stop();
  for (const auto& f : bus.Frames()) {
    const std::uint32_t head[7] = {f.timeMs, f.toSensor, static_cast<std::uint32_t>(f.sensor),
                                   static_cast<std::uint32_t>(f.line.baud), f.line.parity, f.line.stopBits,
                                   static_cast<std::uint32_t>(f.bytes.size())};
    WriteAll(out, head, sizeof head);
    WriteAll(out, f.bytes.data(), f.bytes.size());
  }
  ::_exit(0);
}

bool StartBusProcess(const std::vector<seedsim::SensorConfig>& sensors, BusProcess& bp, BusStarted& started) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
  bp.pid = ::fork();
  if (bp.pid < 0) return false;
  if (bp.pid == 0) {
    // Nothing of the other buses' pipes may stay open here, or they would never see their end.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != down[0] && fd != up[1]) ::close(fd);
    ServeBus(sensors, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  bp.toBus = down[1];
  bp.fromBus = up[0];
  std::int64_t t0 = 0;
  std::uint32_t len = 0;
  if (!ReadAll(bp.fromBus, &t0, sizeof t0) || !ReadAll(bp.fromBus, &len, sizeof len) || len > 4096) return false;
  started.port.resize(len);
  if (!ReadAll(bp.fromBus, started.port.data(), len)) return false;
  started.start = Clock::time_point(std::chrono::nanoseconds(t0));
  return true;
}

std::vector<seedsim::FrameRecord> StopBusProcess(BusProcess& bp) {
  ::close(bp.toBus);
  std::vector<seedsim::FrameRecord> frames;
  for (;;) {
    std::uint32_t head[7];
    if (!ReadAll(bp.fromBus, head, sizeof head)) break;
    seedsim::FrameRecord f{};
    f.timeMs = head[0];
    f.toSensor = head[1] != 0;
    f.sensor = static_cast<int>(head[2]);
    f.line.baud = static_cast<std::int32_t>(head[3]);
    f.line.parity = static_cast<std::uint8_t>(head[4]);
    f.line.stopBits = static_cast<std::uint8_t>(head[5]);
    f.bytes.resize(head[6]);
    if (!ReadAll(bp.fromBus, f.bytes.data(), f.bytes.size())) break;
    frames.push_back(std::move(f));
  }
  ::close(bp.fromBus);
  int status = 0;
  ::waitpid(bp.pid, &status, 0);
  return frames;
}

// ---- the floor ----

int BitsPerByte(const seedsim::LinkSettings& s) { return 1 + 8 + (s.parity != 0 ? 1 : 0) + (s.stopBits != 0 ? 2 : 1); }

double WireSeconds(std::size_t bytes, const seedsim::LinkSettings& s) {
  return s.baud > 0 ? static_cast<double>(bytes) * BitsPerByte(s) / s.baud : 0.0;
}

// Our master sends Modbus reads (function 3, 8 bytes) and the bootloader request (0x42);
// everything else is a bootloader command.
bool IsModbus(const std::vector<std::uint8_t>& req) {
  return req.size() >= 2 && (req[1] == 0x42 || (req[1] == 0x03 && req.size() == 8));
}

struct Floor {
  double wire = 0, silence = 0, device = 0, waits = 0;
  int frames = 0, bytes = 0, unanswered = 0;
  // Measured on the bus's clock: from a request to the next one in the same address's turn,
  // less that exchange's floor; and how many such pairs.
  double overGaps = 0;
  int gaps = 0;
  double Total() const { return wire + silence + device + waits; }
  void Add(const Floor& o) {
    wire += o.wire, silence += o.silence, device += o.device, waits += o.waits;
    frames += o.frames, bytes += o.bytes, unanswered += o.unanswered;
    overGaps += o.overGaps, gaps += o.gaps;
  }
};

// One exchange: the request's and the reply's bytes on the wire, the device's latency and
// page-write time, then the silence that tells the master the reply has ended. Without a
// reply the master waits out the reply timeout. An answered request into the bootloader
// (0x42) is followed by the fixed wait for the bootloader's firmware check.
// Fast mode's floor differs in two places: a complete reply ends at once, the next request
// keeping only the minimum gap, and the wait for the bootloader is its readiness (the sensor's
// own check time, or the first wait when that is longer); the pings during it cost nothing more.
// A reply is taken at once only from an address already heard answering alone: the first reply
// from each address keeps its end-of-frame silence (a second device there would answer in it).
double MinGapSeconds(const seedsim::LinkSettings& line) {
  return std::max(0.002, line.baud > 0 ? 3.5 * BitsPerByte(line) / line.baud : 0.0);
}

void AddExchange(Floor& fl, const seedsim::FrameRecord& req, const seedsim::FrameRecord* reply,
                 const std::vector<seedsim::SensorConfig>& sensors, bool fast, bool& inBootWait,
                 std::set<int>& heardAlone) {
  const sProtoValues s;  // the runs' own: the built-in settings
  const bool modbus = IsModbus(req.bytes);
  const std::uint8_t cmd = req.bytes.size() >= 2 ? req.bytes[1] : 0;
  ++fl.frames;
  fl.bytes += static_cast<int>(req.bytes.size());
  if (fast && inBootWait && !modbus && cmd == 0x02 && !reply) return;  // inside the readiness wait
  if (!modbus && cmd == 0x02) inBootWait = false;
  if (!reply) {
    ++fl.unanswered;
    if (!modbus && cmd == 0x05)
      fl.waits += s.ProtoWriteProgMemTimeout / 1000.0;
    else if (!modbus && cmd == 0x03)
      fl.waits += s.ProtoCalcFwCrcTimeout / 1000.0;
    else
      fl.waits += s.ProtoDefaultTimeout / 1000.0;
    return;
  }
  ++fl.frames;
  fl.bytes += static_cast<int>(reply->bytes.size());
  fl.wire += WireSeconds(req.bytes.size() + reply->bytes.size(), req.line);
  for (const auto& c : sensors) {
    if (c.address != reply->sensor) continue;
    fl.device += (c.latencyMs + static_cast<std::uint32_t>(c.faults.delayMs)) / 1000.0;
    if (!modbus && cmd == 0x05 && reply->bytes.size() >= 3 && reply->bytes[2] == 0) fl.device += c.pageWriteMs / 1000.0;
  }
  const bool early = fast && !heardAlone.insert(req.bytes[0]).second;
  fl.silence += early ? MinGapSeconds(req.line) : (modbus ? s.ModbusEofTimeout : s.BootloaderEofTimeout) / 1000.0;
  if (modbus && cmd == 0x42) {
    if (!fast) {
      fl.waits += s.ProtoCalcFwCrcTimeout / 1000.0;
    } else {
      std::uint32_t ready = 0;
      for (const auto& c : sensors)
        if (c.address == reply->sensor) ready = c.bootCheckMs;
      fl.waits += std::max<std::uint32_t>(ready, static_cast<std::uint32_t>(s.FastBootWait)) / 1000.0;
      inBootWait = true;
    }
  }
}

// ---- the run, seen through a small view ----

struct Slot {
  int address = 0;
  Clock::time_point start;
  double cpuStart = 0;
  std::string outcome = "?";
};

// How the table names an address's outcome.
std::string OutcomeWords(const sAddressRecord& rec) {
  switch (rec.Outcome) {
    case eAddrOutcome::Loaded: return "loaded";
    case eAddrOutcome::Skipped: return "other type";
    case eAddrOutcome::Failed: return rec.HaveDevId ? "load failed" : "no answer";
    default: return "?";
  }
}

class BenchView : public IRunView, public ILogView {
public:
  void SetInputsEnabled(bool) override {}
  void SetProgressVisible(bool) override {}
  void SetProgress(int) override {}
  void SetCancelVisible(bool) override {}
  void SetCancelEnabled(bool) override {}
  void ProcessMessages() override { CheckSynchronize(); }
  ILogView& Log() override { return *this; }

  void AppendAtEnd(const std::string&, eLogKind) override {}
  void AddressStarted(int address) override { slots.push_back({address, Clock::now(), CpuSeconds(), "?"}); }
  void AddressDone(const sAddressRecord& rec) override {
    for (auto& slot : slots)
      if (slot.address == rec.Address) slot.outcome = OutcomeWords(rec);
  }
  std::vector<Slot> slots;
};

void PrintRow(const std::string& label, const std::string& what, double wall, const Floor& fl, double cpu) {
  std::printf("%-8s %-11s %8.3f %8.3f %7.4f %7.3f %7.3f %7.3f %7.3f %7d %7d %6.2f\n", label.c_str(), what.c_str(), wall,
              fl.Total(), fl.Total() > 0 ? wall / fl.Total() : 0.0, fl.wire, fl.silence, fl.device, fl.waits, fl.frames,
              fl.unanswered, wall > 0.01 ? 100.0 * cpu / wall : 0.0);
}

int Usage() {
  std::fputs(
      "Usage: seedflash-bench [N] [--pause STEPS] [--no-debug] [--only-default | --only-fast] [--net]\n"
      "Loads the embedded image into N matching virtual sensors (default 5) at addresses 1..N,\n"
      "then identifies a sensor of another type at N+1 and tries a silent address N+2, on a\n"
      "bus that emulates the wire's timing. Prints each address's wall time against the floor\n"
      "computed from the frames that crossed the wire, and the CPU time of this process.\n"
      "  --pause STEPS   the run's pause before the first address, 100 ms steps (default 30)\n"
      "  --no-debug      the short log (LOG_DEBUG=0); the built-in settings have the detailed one\n"
      "Runs the default mode, then fast mode (FAST_MODE=1) on a bus of the same make-up, and\n"
      "compares a loaded sensor's time with both floors.\n"
      "  --only-default, --only-fast   one of the two runs\n"
      "  --buses B       B buses of that make-up (each its own virtual bus) loaded at once, after\n"
      "                  one bus alone: each bus's wall time and floor, the whole run's wall time,\n"
      "                  its ratio to the slowest bus's floor, and the CPU share\n"
      "  --net           each run twice: on the bus's pseudo-terminal, then through a loopback\n"
      "                  RFC 2217 server in front of it (rfc2217://127.0.0.1:PORT); prints the\n"
      "                  network run's ratio to the floor and its wall time against the pty run's\n",
      stderr);
  return 2;
}

// What one pass leaves for the comparison of the modes.
struct PassResult {
  bool ok = false;
  int loaded = 0;
  double loadedWall = 0, loadedFloor = 0;
};

// The make-up of one benchmark bus: n matching sensors, another type at n+1.
std::vector<seedsim::SensorConfig> BenchSensors(int n) {
  std::vector<seedsim::SensorConfig> sensors;
  for (int a = 1; a <= n + 1; ++a) {
    seedsim::SensorConfig c;
    c.address = static_cast<std::uint8_t>(a);
    c.devId = a <= n ? sFwImageInfo.DevId : static_cast<std::uint16_t>(sFwImageInfo.DevId + 1);
    sensors.push_back(c);
  }
  return sensors;
}

// One run over a fresh bus of the same make-up, in default or fast mode.
// The built-in settings with the pass's detailed log and mode: the run's own.
sProtoValues PassSettings(bool debug, bool fast) {
  sProtoValues v;
  v.LogDebug = debug;
  v.FastMode = fast;
  return v;
}

PassResult Pass(int n, int pause, bool debug, bool fast) {
  PassResult result;
  const sProtoValues values = PassSettings(debug, fast);
  const CFixedProtoSettings settings(values);

  const std::vector<seedsim::SensorConfig> sensors = BenchSensors(n);
  const seedsim::SensorConfig& c0 = sensors.front();

  // Before any thread of ours exists: the bus gets a process of its own.
  BusProcess bp;
  BusStarted bus;
  if (!StartBusProcess(sensors, bp, bus)) {
    std::fprintf(stderr, "seedflash-bench: could not start the bus\n");
    return result;
  }

  // The bus's clock against ours: a frame no sensor takes, sent at a known moment.
  Clock::time_point markSent;
  {
    static const std::uint8_t kMark[] = {0xFF, 0xFF, 0xFF};
    CCOMPort port;
    if (port.Open(bus.port, 250000, 1, 0, 8192) != kComOk) {
      std::fprintf(stderr, "seedflash-bench: cannot open the bus's port %s\n", bus.port.c_str());
      return result;
    }
    markSent = Clock::now();
    port.Write(kMark, sizeof kMark);
    SleepMs(100);  // heard and set aside as no one's before the run starts
  }

  SetMainThread();
  sRunBus run;
  run.Port = bus.port;
  run.Settings = &settings;
  run.Firmware = FwImageForRun();
  BenchView view;
  sRunTiming timing;
  timing.PauseSteps = pause;

  std::printf("=== %s mode\n", fast ? "fast" : "default");
  std::printf("seedflash-bench: %d matching sensors (type 0x%04X), another type at %d, nobody at %d\n", n,
              sFwImageInfo.DevId, n + 1, n + 2);
  std::printf("image %d bytes, %s; sensors: latency %u ms, page write %u ms, page %u bytes\n", sFwImageInfo.Size,
              seedsim::ToString(c0.app).c_str(), c0.latencyMs, c0.pageWriteMs, c0.pageSize);
  std::printf("settings: end-of-frame %d/%d ms, reply timeout %d ms, checksum wait %d ms, %d attempts, pause %d ms, "
              "detailed log %s\n\n",
              values.ModbusEofTimeout, values.BootloaderEofTimeout, values.ProtoDefaultTimeout,
              values.ProtoCalcFwCrcTimeout, values.ProtoTryCnt, pause * timing.PauseStepMs, debug ? "on" : "off");
  std::fflush(stdout);

  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  const sRunOutcome out = RunSerialUpgrade(view, 1, n + 2, true, timing, run);
  const auto t1 = Clock::now();
  const double cpu1 = CpuSeconds();
  auto frames = StopBusProcess(bp);
  // Its first byte's time is what counts, should a late bus have heard more with it.
  if (frames.empty() || !frames.front().toSensor || frames.front().bytes.size() < 3 ||
      frames.front().bytes[0] != 0xFF || frames.front().bytes[1] != 0xFF || frames.front().bytes[2] != 0xFF) {
    std::fprintf(stderr, "seedflash-bench: the bus did not record the clock mark first\n");
    return result;
  }
  bus.start = markSent - std::chrono::milliseconds(frames.front().timeMs);
  frames.erase(frames.begin());

  if (out.PortFailed || view.slots.empty()) {
    std::fprintf(stderr, "seedflash-bench: the run could not use the bus's port %s\n", bus.port.c_str());
    return result;
  }

  // Each request with the reply that came before the next request, if any; assigned to the
  // address whose slot it was sent in. An address's first request follows its heading within
  // a fraction of a millisecond, while the two clocks agree only to a millisecond or so; the
  // previous address's last frame, though, lies at least an end-of-frame silence back. Half
  // of that silence is the margin.
  // In fast mode nothing but the minimum gap lies between them: a millisecond, what the clocks agree to.
  const auto margin = std::chrono::milliseconds(
      fast ? 1 : std::min(values.ModbusEofTimeout, values.BootloaderEofTimeout) / 2);
  auto slotOf = [&](Clock::time_point at) {
    std::size_t k = 0;
    while (k + 1 < view.slots.size() && view.slots[k + 1].start - margin <= at) ++k;
    return k;
  };
  const double pauseFloor = pause * timing.PauseStepMs / 1000.0;
  std::vector<Floor> floors(view.slots.size());
  bool inBootWait = false;
  std::set<int> heardAlone;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].toSensor) continue;
    const seedsim::FrameRecord* reply = nullptr;
    if (i + 1 < frames.size() && !frames[i + 1].toSensor) reply = &frames[i + 1];
    const auto at = bus.start + std::chrono::milliseconds(frames[i].timeMs);
    const std::size_t k = slotOf(at);
    const double before = floors[k].Total();
    AddExchange(floors[k], frames[i], reply, sensors, fast, inBootWait, heardAlone);
    std::size_t next = i + 1;
    while (next < frames.size() && !frames[next].toSensor) ++next;
    if (next < frames.size()) {
      const auto nextAt = bus.start + std::chrono::milliseconds(frames[next].timeMs);
      if (slotOf(nextAt) == k) {
        floors[k].overGaps += (frames[next].timeMs - frames[i].timeMs) / 1000.0 - (floors[k].Total() - before);
        ++floors[k].gaps;
      }
    }
  }

  std::printf("%-8s %-11s %8s %8s %7s %7s %7s %7s %7s %7s %7s %6s\n", "address", "outcome", "wall s", "floor s",
              "ratio", "wire s", "eof s", "device", "waits s", "frames", "no-ans", "cpu %");
  Floor whole;
  whole.waits = pauseFloor;
  Floor pauseOnly;
  pauseOnly.waits = pauseFloor;
  PrintRow("pause", "", Seconds(t0, view.slots.front().start), pauseOnly, view.slots.front().cpuStart - cpu0);
  Floor loaded;
  double loadedWall = 0;
  for (std::size_t k = 0; k < view.slots.size(); ++k) {
    const auto& s = view.slots[k];
    const bool last = k + 1 == view.slots.size();
    const auto end = last ? t1 : view.slots[k + 1].start;
    const double cpuEnd = last ? cpu1 : view.slots[k + 1].cpuStart;
    const double wall = Seconds(s.start, end);
    PrintRow(std::to_string(s.address), s.outcome, wall, floors[k], cpuEnd - s.cpuStart);
    whole.Add(floors[k]);
    if (s.outcome == "loaded") {
      loaded.Add(floors[k]);
      loadedWall += wall;
    }
  }
  const double wall = Seconds(t0, t1);
  PrintRow("run", "", wall, whole, cpu1 - cpu0);
  std::printf("\nloaded %d, skipped %d, failed %d; %zu frames on the wire\n", out.Loaded, out.Skipped, out.Failed,
              frames.size());
  if (out.Loaded > 0) {
    std::printf("a loaded sensor: %.3f s wall, %.3f s floor (ratio %.4f): wire %.3f s, end-of-frame silences %.3f s, "
                "device %.3f s, fixed waits %.3f s\n",
                loadedWall / out.Loaded, loaded.Total() / out.Loaded, loadedWall / loaded.Total(),
                loaded.wire / out.Loaded, loaded.silence / out.Loaded, loaded.device / out.Loaded,
                loaded.waits / out.Loaded);
    const double over = loadedWall / out.Loaded - loaded.Total() / out.Loaded;
    const double inGaps = loaded.overGaps / out.Loaded;
    std::printf("  over the floor: %.1f ms, of which %.1f ms between its requests (%.2f ms for each of %d "
                "exchanges) and %.1f ms around them (workers, port opens, the run's polling)\n",
                1000 * over, 1000 * inGaps, loaded.gaps ? 1000 * loaded.overGaps / loaded.gaps : 0.0,
                loaded.gaps / out.Loaded, 1000 * (over - inGaps));
  }
  std::printf("whole run: wall %.3f s, floor %.3f s, ratio %.4f, CPU %.3f s = %.2f %% of one core\n\n", wall,
              whole.Total(), wall / whole.Total(), cpu1 - cpu0, 100.0 * (cpu1 - cpu0) / wall);
  std::fflush(stdout);
  result.ok = true;
  result.loaded = out.Loaded;
  result.loadedWall = loadedWall;
  result.loadedFloor = loaded.Total();
  return result;
}


// ---- several buses at once ----

// A bus's view: when its run ended, and its outcome. Written by its run's thread and, for the
// workers' lines, by the user-interface thread.
class BusBenchView : public IRunView, public ILogView {
public:
  void SetProgressVisible(bool) override {}
  void SetProgress(int) override {}
  void SetCancelVisible(bool) override {}
  void SetCancelEnabled(bool) override {}
  void ProcessMessages() override {}
  ILogView& Log() override { return *this; }
  void AppendAtEnd(const std::string&, eLogKind) override {}
  // The run gives the window back once its log is closed.
  void SetInputsEnabled(bool enabled) override {
    std::lock_guard<std::mutex> lock(m_);
    if (enabled) end = Clock::now();
  }
  Clock::time_point End() {
    std::lock_guard<std::mutex> lock(m_);
    return end;
  }

private:
  std::mutex m_;
  Clock::time_point end;
};

// The floor of a whole run on one bus, from the frames it saw.
Floor WholeFloor(const std::vector<seedsim::FrameRecord>& frames, const std::vector<seedsim::SensorConfig>& sensors,
                 bool fast, double pauseFloor) {
  Floor fl;
  fl.waits = pauseFloor;
  bool inBootWait = false;
  std::set<int> heardAlone;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].toSensor) continue;
    const seedsim::FrameRecord* reply = i + 1 < frames.size() && !frames[i + 1].toSensor ? &frames[i + 1] : nullptr;
    AddExchange(fl, frames[i], reply, sensors, fast, inBootWait, heardAlone);
  }
  return fl;
}

struct BusesResult {
  bool ok = false;
  double wall = 0, slowestFloor = 0;
};

// `buses` buses of the benchmark's make-up, each in its own process, loaded at once.
BusesResult PassBuses(int n, int buses, int pause, bool debug, bool fast) {
  BusesResult result;
  const CFixedProtoSettings settings(PassSettings(debug, fast));
  const std::vector<seedsim::SensorConfig> sensors = BenchSensors(n);
  std::vector<BusProcess> procs(static_cast<std::size_t>(buses));
  std::vector<BusStarted> started(procs.size());
  for (std::size_t i = 0; i < procs.size(); ++i)
    if (!StartBusProcess(sensors, procs[i], started[i])) {
      std::fprintf(stderr, "seedflash-bench: could not start bus %zu\n", i + 1);
      return result;
    }
  SetMainThread();
  sRunTiming timing;
  timing.PauseSteps = pause;
  std::vector<std::unique_ptr<BusBenchView>> views;
  std::vector<std::unique_ptr<sBusJob>> jobs;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    views.push_back(std::make_unique<BusBenchView>());
    auto job = std::make_unique<sBusJob>();
    job->Bus.Port = started[i].port;
    job->Bus.Settings = &settings;
    job->Bus.Firmware = FwImageForRun();
    job->View = views.back().get();
    jobs.push_back(std::move(job));
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  RunOnBuses(jobs, false, 1, n + 2, true, {}, 0, timing, {});
  const auto t1 = Clock::now();
  const double cpu1 = CpuSeconds();

  std::printf("%-8s %-32s %8s %8s %7s %7s\n", "bus", "outcome", "wall s", "floor s", "ratio", "frames");
  bool all = true;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const auto frames = StopBusProcess(procs[i]);
    const Floor fl = WholeFloor(frames, sensors, fast, pause * timing.PauseStepMs / 1000.0);
    const double wall = Seconds(t0, views[i]->End() > t0 ? views[i]->End() : t1);
    const sRunOutcome& out = jobs[i]->Run;
    char outcome[64];
    std::snprintf(outcome, sizeof outcome, "loaded %d, skipped %d, failed %d", out.Loaded, out.Skipped, out.Failed);
    std::printf("%-8zu %-32s %8.3f %8.3f %7.4f %7zu\n", i + 1, outcome, wall, fl.Total(), wall / fl.Total(),
                frames.size());
    result.slowestFloor = std::max(result.slowestFloor, fl.Total());
    all = all && out.Loaded == n && !out.PortFailed;
  }
  result.wall = Seconds(t0, t1);
  std::printf("all %d buses: wall %.3f s, slowest bus's floor %.3f s, ratio %.4f, CPU %.3f s = %.2f %% of one core%s\n\n",
              buses, result.wall, result.slowestFloor, result.wall / result.slowestFloor, cpu1 - cpu0,
              100.0 * (cpu1 - cpu0) / result.wall, all ? "" : " (not every sensor loaded!)");
  std::fflush(stdout);
  result.ok = true;
  return result;
}
}  // namespace

int main(int argc, char** argv) {
  int n = 5, pause = 30, buses = 0;
  bool debug = true, defaultMode = true, fastMode = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-debug") {
      debug = false;
    } else if (a == "--pause" && i + 1 < argc) {
      pause = std::atoi(argv[++i]);
    } else if (a == "--buses" && i + 1 < argc) {
      buses = std::atoi(argv[++i]);
      if (buses < 1 || buses > 32) return Usage();
    } else if (a == "--net") {
      gNet = true;
    } else if (a == "--only-default") {
      fastMode = false;
    } else if (a == "--only-fast") {
      defaultMode = false;
    } else if (!a.empty() && a[0] != '-') {
      n = std::atoi(a.c_str());
    } else {
      return Usage();
    }
  }
  if (n < 1 || n > 200 || pause < 0 || pause > 600 || !(defaultMode || fastMode)) return Usage();

  std::string caption;
  if (!PrepareFwImage(caption, [](const std::string& m) { std::fprintf(stderr, "seedflash-bench: %s\n", m.c_str()); }))
    return 1;
  if (buses > 0) {
    // One bus alone, then all of them at once, right after it on the same machine.
    for (const bool fast : {false, true}) {
      if ((fast && !fastMode) || (!fast && !defaultMode)) continue;
      std::printf("=== %s mode: %d matching sensors and another type on each bus\n", fast ? "fast" : "default", n);
      std::printf("--- one bus alone\n");
      const BusesResult one = PassBuses(n, 1, pause, debug, fast);
      std::printf("--- %d buses at once\n", buses);
      const BusesResult many = PassBuses(n, buses, pause, debug, fast);
      if (!one.ok || !many.ok) return 1;
      std::printf("%d buses at once take %.3f s, one bus alone %.3f s: %.3f times as long\n\n", buses, many.wall, one.wall,
                  many.wall / one.wall);
    }
    return 0;
  }
  if (gNet) {
    // The same make-up on the terminal, then through the server: the network's share is the
    // difference, the floor (from the frames on the bus) the same for both.
    for (const bool fast : {false, true}) {
      if ((fast && !fastMode) || (!fast && !defaultMode)) continue;
      gNet = false;
      std::printf("--- over the pseudo-terminal\n");
      const PassResult pty = Pass(n, pause, debug, fast);
      gNet = true;
      std::printf("--- through the loopback RFC 2217 server\n");
      const PassResult net = Pass(n, pause, debug, fast);
      if (!pty.ok || !net.ok || pty.loaded == 0 || net.loaded == 0) return 1;
      std::printf("%s mode, per loaded sensor: network wall %.3f s, floor %.3f s: ratio %.4f to the floor; pty wall "
                  "%.3f s (ratio %.4f); network / pty wall %.4f\n\n",
                  fast ? "fast" : "default", net.loadedWall / net.loaded, net.loadedFloor / net.loaded,
                  net.loadedWall / net.loadedFloor, pty.loadedWall / pty.loaded, pty.loadedWall / pty.loadedFloor,
                  (net.loadedWall / net.loaded) / (pty.loadedWall / pty.loaded));
    }
    return 0;
  }
  PassResult def, fast;
  if (defaultMode && !(def = Pass(n, pause, debug, false)).ok) return 1;
  if (fastMode && !(fast = Pass(n, pause, debug, true)).ok) return 1;
  if (def.loaded > 0 && fast.loaded > 0) {
    const double defFloor = def.loadedFloor / def.loaded, fastFloor = fast.loadedFloor / fast.loaded;
    const double fastWall = fast.loadedWall / fast.loaded;
    std::printf("per loaded sensor: default floor %.3f s (wall %.3f s, ratio %.4f); fast floor %.3f s (wall %.3f s, "
                "ratio %.4f to its own floor); fast wall / default floor %.3f\n",
                defFloor, def.loadedWall / def.loaded, def.loadedWall / def.loadedFloor, fastFloor, fastWall,
                fast.loadedWall / fast.loadedFloor, fastWall / defFloor);
  }
  return 0;
}
