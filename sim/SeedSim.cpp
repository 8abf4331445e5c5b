#include "sim/SeedSim.h"

// termios2 lives here; <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/SimFramer.h"
#include "sim/SimLine.h"
#include "sim/SimSensor.h"

namespace seedsim {

std::uint16_t Bus::FlashChecksum(const std::vector<std::uint8_t>& flash) {
  return detail::FlashChecksum(flash);
}

std::vector<SensorConfig> DefaultBus() {
  SensorConfig a;
  a.address = 1;
  a.devId = 0x0600;
  a.version = 0x0015;
  SensorConfig b;
  b.address = 2;
  b.devId = 0x0700;
  b.version = 0x0010;
  return {a, b};
}

namespace {

using Clock = std::chrono::steady_clock;
using detail::After;
using detail::Mode;

constexpr std::size_t kMaxFrames = 100000;
constexpr auto kBabbleTick = std::chrono::milliseconds(2);

std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s;
  auto put = [&](std::uint8_t v) {
    if (!s.empty()) s += ' ';
    s += kHex[v >> 4];
    s += kHex[v & 15];
  };
  if (b.size() <= 48) {
    for (auto v : b) put(v);
  } else {
    for (std::size_t i = 0; i < 40; ++i) put(b[i]);
    s += " ..";
    for (std::size_t i = b.size() - 2; i < b.size(); ++i) put(b[i]);
  }
  s += " (" + std::to_string(b.size()) + " bytes)";
  return s;
}

}  // namespace

struct Bus::Impl {
  struct Event {
    enum Kind { Send, Apply, CheckDone, Babble, Program } kind = Send;
    Clock::time_point at{};
    std::uint64_t seq = 0;
    std::size_t sensor = 0;
    std::vector<std::uint8_t> piece;   // Send: bytes of this piece
    std::vector<std::uint8_t> whole;   // Send, first piece: the whole reply, for the record
    bool first = false, last = false;
    bool inTransit = false;            // Send: already left the sensor; Apply: its reply did
    std::size_t pieces = 1;
    After after = After::None;
    int entry = 0;                     // CheckDone: which bootloader entry
    bool startsBabbling = false;       // Send, last piece: babbling for a time follows
    bool timed = false;                // Babble: ends at babbleUntil rather than by bytes
  };
  static Event Ev(Event::Kind k, Clock::time_point at, std::size_t sensor) {
    Event e;
    e.kind = k;
    e.at = at;
    e.sensor = sensor;
    return e;
  }
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };

  // Guarded by mu.
  mutable std::mutex mu;
  std::vector<std::unique_ptr<detail::Sensor>> sensors;
  std::vector<Clock::time_point> deafUntil;  // per sensor: busy writing a page until then
  std::vector<Clock::time_point> programFreeAt;  // per sensor: background programming done then
  std::vector<Clock::time_point> babbleUntil;    // per sensor: end of a timed babble
  std::deque<FrameRecord> frames;
  std::vector<std::string> traceOut;
  bool running = false;
  std::string path;
  std::string link;  // the symlink the port is published at too, if any

  std::function<void(const std::string&)> trace;  // set before Start, read by the bus thread
  detail::Line line;                               // set before Start, then the bus thread's
  std::atomic<bool> stop{false};
  std::thread thread;
  int master = -1, slaveKeep = -1, wake = -1;
  Clock::time_point t0;

  // Bus thread only.
  std::vector<std::uint8_t> rx;
  Clock::time_point rxFirst, rxLast;
  detail::LineState rxLine;
  std::vector<Event> queue;  // heap ordered by Later
  std::uint64_t seq = 0;
  Clock::time_point lastLossTrace{};

  std::uint32_t Ms(Clock::time_point t) const {
    return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
  }

  std::string Stamp(Clock::time_point t) const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - t0).count();
    char b[32];
    std::snprintf(b, sizeof b, "%9.3f", double(us) / 1e6);
    return b;
  }

  void Trace(Clock::time_point t, const std::string& s) {
    if (trace) traceOut.push_back(Stamp(t) + " " + s);
  }

  void FlushTrace() {
    std::vector<std::string> out;
    {
      std::lock_guard<std::mutex> l(mu);
      out.swap(traceOut);
    }
    for (auto& s : out) trace(s);
  }

  detail::LineState ReadLine() const {
    detail::LineState l;
    struct termios2 t {};
    if (::ioctl(master, TCGETS2, &t) != 0) return l;
    l.baud = t.c_ospeed;
    const bool odd = (t.c_cflag & PARODD) != 0, stick = (t.c_cflag & CMSPAR) != 0;
    l.parity = odd ? (stick ? detail::ParityClass::Mark : detail::ParityClass::Odd)
                   : (stick ? detail::ParityClass::Space : detail::ParityClass::NoneOrEven);
    l.twoStop = (t.c_cflag & CSTOPB) != 0;
    return l;
  }

  void Push(Event e) {
    e.seq = seq++;
    queue.push_back(std::move(e));
    std::push_heap(queue.begin(), queue.end(), Later());
  }

  void Record(FrameRecord r) {
    frames.push_back(std::move(r));
    while (frames.size() > kMaxFrames) frames.pop_front();
  }

  // Sensors sharing an address are told apart by their place among them: "sensor 1#2".
  std::string Name(std::size_t i) const {
    const std::uint8_t address = sensors[i]->Config().address;
    int rank = 0, total = 0;
    for (std::size_t k = 0; k < sensors.size(); ++k) {
      if (sensors[k]->Config().address != address) continue;
      ++total;
      if (k <= i) ++rank;
    }
    std::string n = "sensor " + std::to_string(address);
    return total > 1 ? n + "#" + std::to_string(rank) : n;
  }

  void ChangeMode(std::size_t i, Mode before, Clock::time_point now, const std::string& why) {
    Mode m = sensors[i]->CurrentMode();
    if (m != before)
      Trace(now, Name(i) + ": " + detail::ModeName(before) + " -> " + detail::ModeName(m) +
                     (why.empty() ? "" : " (" + why + ")"));
  }

  void Apply(std::size_t i, After after, Clock::time_point now) {
    auto& s = *sensors[i];
    Mode before = s.CurrentMode();
    switch (after) {
      case After::None: break;
      case After::EnterBootloader: {
        s.EnterBootloader();
        ChangeMode(i, before, now, "checking its firmware");
        if (s.CurrentMode() == Mode::BootCheck) {
          Event e = Ev(Event::CheckDone, now + std::chrono::milliseconds(s.Config().bootCheckMs), i);
          e.entry = s.BootEntries();
          Push(std::move(e));
        }
        break;
      }
      case After::LeaveBootloader:
        s.LeaveBootloader();
        ChangeMode(i, before, now, "stored checksum matches the flash");
        break;
      case After::StayInBootloader:
        Trace(now, Name(i) + ": stored checksum does not match the flash, stays in bootloader");
        break;
      case After::NeverStarts:
        Trace(now, Name(i) + ": its application does not start, stays in bootloader");
        break;
      case After::PowerLoss:
        s.PowerLoss();
        ChangeMode(i, before, now, "power lost");
        break;
    }
  }

  void Write(std::size_t i, const std::vector<std::uint8_t>& b, Clock::time_point now) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(master, b.data() + done, b.size() - done);
      if (n > 0) {
        done += std::size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Nobody reads the slave and its queue is full: the bytes are lost, as on a real line.
    // Said at most once a second, or a babbler would flood the trace.
    if (done < b.size() && now - lastLossTrace >= std::chrono::seconds(1)) {
      lastLossTrace = now;
      Trace(now, Name(i) + ": " + std::to_string(b.size() - done) +
                     " bytes lost, nobody reads the port and its queue is full");
    }
  }

  void RunEvent(Event& e, Clock::time_point now) {
    auto& s = *sensors[e.sensor];
    switch (e.kind) {
      case Event::CheckDone: {
        Mode before = s.CurrentMode();
        s.FinishCheck(e.entry);
        ChangeMode(e.sensor, before, now, "firmware check done");
        break;
      }
      case Event::Apply:
        if (s.CurrentMode() == Mode::Dead) break;
        if (e.inTransit)
          Trace(now, Name(e.sensor) + ": reply sent, reaches the line in " +
                         std::to_string(s.Config().transitMs) + " ms");
        Apply(e.sensor, e.after, now);
        break;
      case Event::Send: {
        // Bytes already in transit arrive whatever the sensor does meanwhile.
        if (s.CurrentMode() == Mode::Dead && !e.inTransit) break;
        if (e.first) {
          detail::LineState l = ReadLine();
          Record({Ms(now), false, s.Config().address, e.whole, ToLinkSettings(l), false});
          Trace(now, "<- " + Name(e.sensor) + ": " + Hex(e.whole) + "  [" +
                         ToString(ToLinkSettings(l)) + "]" +
                         (e.pieces > 1 ? "  in " + std::to_string(e.pieces) + " pieces" : ""));
        }
        Write(e.sensor, e.piece, now);
        if (e.last) {
          Apply(e.sensor, e.after, now);
          if (s.Config().faults.babble && !s.babbleStarted && s.CurrentMode() != Mode::Dead) {
            s.babbleStarted = true;
            Trace(now, Name(e.sensor) + ": starts babbling");
            Push(Ev(Event::Babble, now + kBabbleTick, e.sensor));
          }
          if (e.startsBabbling && s.CurrentMode() != Mode::Dead) {
            const int ms = std::max(0, s.Config().faults.babbleMs);
            s.StopActing();
            babbleUntil[e.sensor] = now + std::chrono::milliseconds(ms);
            Trace(now, Name(e.sensor) + ": starts babbling for " + std::to_string(ms) +
                           " ms, acts on nothing from now on");
            Event b = Ev(Event::Babble, now + kBabbleTick, e.sensor);
            b.timed = true;
            Push(std::move(b));
          }
        }
        break;
      }
      case Event::Program:
        if (std::optional<std::uint32_t> at = s.ProgramNext())
          Trace(now, Name(e.sensor) + ": page at " + std::to_string(*at) + " programmed");
        break;
      case Event::Babble: {
        const long limit = std::max(0, s.Config().faults.babbleLimit);
        const bool over = e.timed ? now >= babbleUntil[e.sensor] : s.babbleSent >= limit;
        if (s.CurrentMode() == Mode::Dead || over) {
          Trace(now, Name(e.sensor) + ": stops babbling after " + std::to_string(s.babbleSent) + " bytes");
          break;
        }
        const LinkSettings& ls = s.Listening();
        long chunk = long(double(ls.baud) * 0.002 / detail::BitsPerByte(ls));
        chunk = e.timed ? std::max(chunk, 1L) : std::clamp(chunk, 1L, limit - s.babbleSent);
        std::vector<std::uint8_t> b(std::size_t(chunk), 0);
        for (auto& v : b) {
          s.babbleSeed = s.babbleSeed * 1664525u + 1013904223u;
          v = std::uint8_t(s.babbleSeed >> 24);
        }
        Write(e.sensor, b, now);
        s.babbleSent += chunk;
        Event next = Ev(Event::Babble, now + kBabbleTick, e.sensor);
        next.timed = e.timed;
        Push(std::move(next));
        break;
      }
    }
  }

  void RunDue() {
    std::lock_guard<std::mutex> l(mu);
    for (;;) {
      auto now = Clock::now();
      if (queue.empty() || queue.front().at > now) break;
      std::pop_heap(queue.begin(), queue.end(), Later());
      Event e = std::move(queue.back());
      queue.pop_back();
      RunEvent(e, now);
    }
  }

  static std::chrono::microseconds WireTime(std::size_t bytes, const LinkSettings& s) {
    if (s.baud <= 0) return std::chrono::microseconds(0);
    return std::chrono::microseconds(
        std::int64_t(bytes) * detail::BitsPerByte(s) * 1000000 / s.baud);
  }

  // Sensors sharing an address answer one after the other, each reply whole: in the order
  // their replies would start on the line, each waits until the one before has ended on the
  // line, then its own latency, and then takes its reply's wire time.
  template <class Reply>
  void LineUpSharedAddresses(std::vector<Reply>& replies) const {
    auto startOf = [&](const Reply& r) {
      const auto& c = sensors[r.sensor]->Config();
      return r.at + std::chrono::milliseconds(c.transitMs) - WireTime(r.answer.reply.size(), r.ls);
    };
    std::vector<std::uint8_t> done;
    for (const Reply& lead : replies) {
      const std::uint8_t address = sensors[lead.sensor]->Config().address;
      if (std::find(done.begin(), done.end(), address) != done.end()) continue;
      done.push_back(address);
      std::vector<Reply*> group;
      for (Reply& r : replies)
        if (sensors[r.sensor]->Config().address == address) group.push_back(&r);
      if (group.size() < 2) continue;
      std::stable_sort(group.begin(), group.end(),
                       [&](const Reply* a, const Reply* b) { return startOf(*a) < startOf(*b); });
      Clock::time_point lineFree{};
      for (std::size_t k = 0; k < group.size(); ++k) {
        Reply& r = *group[k];
        const auto& c = sensors[r.sensor]->Config();
        if (k > 0) {
          const auto earliest = lineFree + std::chrono::milliseconds(c.latencyMs);
          const auto start = startOf(r);
          if (start < earliest) r.at += earliest - start;
        }
        lineFree = r.at + std::chrono::milliseconds(c.transitMs) + r.pieces.back().after;
      }
    }
  }

  // Hands the first n bytes received to the sensors as one request.
  void Dispatch(std::size_t n) {
    std::vector<std::uint8_t> req(rx.begin(), rx.begin() + long(n));
    rx.erase(rx.begin(), rx.begin() + long(n));
    const Clock::time_point first = rxFirst;
    std::lock_guard<std::mutex> l(mu);
    const auto now = Clock::now();
    const detail::Line::Fate fate = line.Arrive();
    if (fate == detail::Line::Fate::Vanishes) {
      // The adapter is pulled: this request never reaches the bus, and the port is gone.
      Record({Ms(first), true, -1, req, ToLinkSettings(rxLine), false});
      Trace(now, "-> " + Hex(req) + "  the line vanishes here");
      Vanish();
      return;
    }
    if (fate == detail::Line::Fate::Replugged) {
      // The adapter drops off for a moment: this request never reaches the bus, and the line
      // is back under the link, a new pty, before the old one hangs up.
      Record({Ms(first), true, -1, req, ToLinkSettings(rxLine), false});
      std::string why;
      if (Replug(&why))
        Trace(now, "-> " + Hex(req) + "  the adapter drops off here and is back: " + link + " -> " + path);
      else
        Trace(now, "-> " + Hex(req) + "  the adapter drops off here and is not back (" + why + ")");
      return;
    }
    bool heard = false;
    for (auto& s : sensors) heard = heard || s->Hears(rxLine);
    Record({Ms(first), true, -1, req, ToLinkSettings(rxLine), heard});
    const std::size_t traceAt = traceOut.size();
    bool taken = false;
    // Replies to send, in the order of the sensors: sensors sharing an address are lined up
    // below before anything is scheduled.
    struct Reply {
      std::size_t sensor;
      LinkSettings ls;       // what it listened, and answers, with
      detail::Answer answer;
      Clock::time_point at;  // the whole reply has left the sensor (before any transit)
      std::vector<detail::Line::Piece> pieces;
    };
    std::vector<Reply> replies;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      auto& s = *sensors[i];
      if (!s.Hears(rxLine)) continue;
      const LinkSettings ls = s.Listening();
      if (first < deafUntil[i]) {
        // Its receiver is off while it writes: what began to arrive meanwhile is lost.
        if (s.HearWhileDeaf(req)) {
          taken = true;
          Trace(now, Name(i) + " deaf (writing a page), request dropped");
        }
        continue;
      }
      std::optional<detail::Answer> a = s.Handle(req);
      if (!a) continue;
      taken = true;
      if (!a->note.empty()) Trace(now, Name(i) + ": " + a->note);
      if (a->pageWrite && s.Config().faults.deafWrite)
        deafUntil[i] = first + WireTime(req.size() + a->reply.size(), ls) +
                       std::chrono::milliseconds(a->extraMs);
      if (a->programLater) {
        // Pages are programmed one after another, each taking the page-write time.
        const auto start = std::max(first + WireTime(req.size(), ls), programFreeAt[i]);
        programFreeAt[i] = start + std::chrono::milliseconds(s.Config().pageWriteMs);
        Push(Ev(Event::Program, programFreeAt[i], i));
      }
      if (a->replyLost && !a->reply.empty()) {
        // The sensor acts when its reply would have left it.
        Trace(now, Name(i) + ": its reply is lost on the way to the line");
        Event e = Ev(Event::Apply,
                     first + WireTime(req.size() + a->reply.size(), ls) + std::chrono::milliseconds(a->extraMs),
                     i);
        e.after = a->after;
        Push(std::move(e));
        continue;
      }
      if (a->reply.empty()) {
        if (a->after == After::None) continue;
        Event e = Ev(Event::Apply,
                     first + WireTime(req.size(), ls) + std::chrono::milliseconds(s.Config().latencyMs),
                     i);
        e.after = a->after;
        Push(std::move(e));
        continue;
      }
      const auto at = first + WireTime(req.size() + a->reply.size(), ls) +
                      std::chrono::milliseconds(a->extraMs) + line.Late();
      std::vector<detail::Line::Piece> pieces = line.Carry(a->reply, s.Config().faults);
      replies.push_back({i, ls, std::move(*a), at, std::move(pieces)});
    }
    LineUpSharedAddresses(replies);
    for (Reply& r : replies) {
      const std::size_t i = r.sensor;
      const auto& pieces = r.pieces;
      // In transit the reply has left the sensor at its normal time: the state change it
      // brings happens then, and only the bytes reach the line later, in the same order.
      const auto transit = std::chrono::milliseconds(sensors[i]->Config().transitMs);
      if (transit.count() > 0) {
        Event e = Ev(Event::Apply, r.at + pieces.back().after, i);
        e.after = r.answer.after;
        e.inTransit = true;
        Push(std::move(e));
      }
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        Event e = Ev(Event::Send, r.at + transit + pieces[k].after, i);
        e.piece = pieces[k].bytes;
        e.first = k == 0;
        e.last = k + 1 == pieces.size();
        e.pieces = pieces.size();
        e.inTransit = transit.count() > 0;
        if (e.first) e.whole = r.answer.reply;
        if (e.last && !e.inTransit) e.after = r.answer.after;
        if (e.last) e.startsBabbling = r.answer.startsBabbling;
        Push(std::move(e));
      }
    }
    if (trace) {
      std::string line = "-> " + Hex(req) + "  [" + ToString(ToLinkSettings(rxLine)) + "]";
      if (!heard) line += "  nobody listens at these settings";
      else if (!taken) line += "  no sensor takes it (another address, or not a valid frame)";
      traceOut.insert(traceOut.begin() + long(traceAt), Stamp(first) + " " + line);
    }
  }

  void ReadInput() {
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      auto now = Clock::now();
      line.Echo(master, buf, std::size_t(n));
      if (rx.empty()) {
        rxFirst = now;
        rxLine = ReadLine();
      }
      rxLast = now;
      rx.insert(rx.end(), buf, buf + n);
      while (std::size_t whole = detail::FramePrefix(rx)) Dispatch(whole);
      if (rx.size() >= detail::kMaxRequest) Dispatch(rx.size());
    }
  }

  void Loop() {
    while (!stop.load()) {
      auto now = Clock::now();
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(50));
      {
        std::lock_guard<std::mutex> l(mu);
        if (!queue.empty()) wait = std::min<std::chrono::nanoseconds>(wait, queue.front().at - now);
      }
      if (!rx.empty()) {
        const auto gap = detail::FrameGap(rx);
        wait = std::min<std::chrono::nanoseconds>(wait, rxLast + gap - now);
      }
      if (wait < std::chrono::nanoseconds(0)) wait = std::chrono::nanoseconds(0);
      struct timespec ts;
      ts.tv_sec = std::time_t(wait.count() / 1000000000);
      ts.tv_nsec = long(wait.count() % 1000000000);
      pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::ppoll(p, 2, &ts, nullptr);
      if (stop.load()) break;
      if (r > 0 && (p[1].revents & POLLIN)) {
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      RunDue();
      if (r > 0 && (p[0].revents & POLLIN)) ReadInput();
      if (r > 0 && (p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLIN))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no busy spin on a hang-up
      if (!rx.empty()) {
        const auto gap = detail::FrameGap(rx);
        if (Clock::now() - rxLast >= gap) Dispatch(rx.size());
      }
      if (trace) FlushTrace();
    }
    if (trace) FlushTrace();
  }

  // A new pty for the bus, raw, its slave held open by the bus: master, keep and its name.
  static bool OpenPty(int& m, int& keep, std::string& name, std::string* error) {
    auto fail = [&](const std::string& what) {
      if (error) *error = what + ": " + std::strerror(errno);
      if (m >= 0) ::close(m);
      m = -1;
      return false;
    };
    m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m < 0) return fail("posix_openpt");
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0) return fail("grantpt/unlockpt");
    char n[128];
    if (::ptsname_r(m, n, sizeof n) != 0) return fail("ptsname");
    // Holding the slave open keeps the master from seeing a hang-up between the utility's
    // opens and closes; raw, so nothing is echoed or rewritten before the utility sets it up.
    keep = ::open(n, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keep < 0) return fail(std::string("open ") + n);
    struct termios2 t {};
    if (::ioctl(keep, TCGETS2, &t) == 0) {
      t.c_iflag = 0;
      t.c_oflag = 0;
      t.c_lflag = 0;
      t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | CREAD | CLOCAL;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      ::ioctl(keep, TCSETS2, &t);
    }
    name = n;
    return true;
  }

  // Points the link at target in one step (a new symlink renamed over it), so that an opener
  // finds either the old port or the new one, never nothing.
  static bool PointLink(const std::string& at, const std::string& target, std::string* error) {
    const std::string fresh = at + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), at.c_str()) != 0) {
      if (error) *error = "cannot link " + at + " -> " + target + ": " + std::strerror(errno);
      ::unlink(fresh.c_str());
      return false;
    }
    return true;
  }

  // The link still names our port: it is ours to remove.
  bool LinkIsOurs() const {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    buf[n] = '\0';
    return path == buf;
  }

  // The adapter drops off and comes back under the same name: a new pty, the link pointed at
  // it, then the old one closed. Its user sees a hung-up line; opening the link again finds
  // the bus, its sensors as they were. What was on its way over the old line is lost.
  bool Replug(std::string* why) {
    int m = -1, keep = -1;
    std::string name;
    if (!OpenPty(m, keep, name, why)) return false;
    if (!PointLink(link, name, why)) {
      ::close(keep);
      ::close(m);
      return false;
    }
    Vanish();
    master = m;
    slaveKeep = keep;
    path = name;
    rx.clear();
    return true;
  }

  // Both ends of the pty close: the utility's port fails its reads and writes, and the device
  // cannot be opened again.
  void Vanish() {
    if (slaveKeep >= 0) ::close(slaveKeep);
    if (master >= 0) ::close(master);
    slaveKeep = master = -1;
  }

  void CloseFds() {
    if (slaveKeep >= 0) ::close(slaveKeep);
    if (master >= 0) ::close(master);
    if (wake >= 0) ::close(wake);
    slaveKeep = master = wake = -1;
  }
};

Bus::Bus() : impl_(std::make_unique<Impl>()) {}

Bus::~Bus() { Stop(); }

void Bus::AddSensor(const SensorConfig& c) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->running) return;
  impl_->sensors.push_back(std::make_unique<detail::Sensor>(c));
  impl_->deafUntil.emplace_back();
  impl_->programFreeAt.emplace_back();
  impl_->babbleUntil.emplace_back();
}

void Bus::SetLine(const LineEffects& line) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->running) return;
  impl_->line = detail::Line(line);
}

void Bus::SetLink(const std::string& path) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->running) return;
  impl_->link = path;
}

void Bus::SetTrace(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->running) return;
  impl_->trace = std::move(sink);
}

bool Bus::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    impl_->CloseFds();
    return false;
  };
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->running) {
    if (error) *error = "the bus is already running";
    return false;
  }
  Impl& d = *impl_;
  // An address is shared only by twins: of the sensors there, one at most is not one.
  for (std::size_t i = 0; i < d.sensors.size(); ++i) {
    const auto& a = d.sensors[i]->Config();
    for (std::size_t k = i + 1; k < d.sensors.size(); ++k) {
      const auto& b = d.sensors[k]->Config();
      if (a.address == b.address && !a.twin && !b.twin) {
        if (error) *error = "two sensors at address " + std::to_string(a.address);
        return false;
      }
    }
  }
  if (d.line.Effects().replugAtFrame > 0 && d.link.empty()) {
    if (error) *error = "a replugged line comes back under the bus's link: none set";
    return false;
  }
  if (!d.link.empty()) {
    struct stat st;
    if (::lstat(d.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      if (error) *error = d.link + " exists and is not a symlink; not replacing it";
      return false;
    }
  }
  std::string name;
  if (!Impl::OpenPty(d.master, d.slaveKeep, name, error)) {
    d.CloseFds();
    return false;
  }
  d.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d.wake < 0) return fail("eventfd");
  if (!d.link.empty() && !Impl::PointLink(d.link, name, error)) {
    d.CloseFds();
    return false;
  }
  d.path = name;
  d.rx.clear();
  d.queue.clear();
  d.stop = false;
  d.t0 = Clock::now();
  d.running = true;
  d.thread = std::thread([&d] { d.Loop(); });
  return true;
}

void Bus::Stop() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> l(d.mu);
    if (!d.running) return;
  }
  d.stop = true;
  std::uint64_t one = 1;
  (void)!::write(d.wake, &one, sizeof one);
  if (d.thread.joinable()) d.thread.join();
  std::lock_guard<std::mutex> l(d.mu);
  d.queue.clear();
  d.CloseFds();
  if (!d.link.empty() && d.LinkIsOurs()) ::unlink(d.link.c_str());
  d.running = false;
}

bool Bus::Running() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->running;
}

std::string Bus::PortPath() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->path;
}

std::string Bus::LinkPath() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->link;
}

std::vector<FrameRecord> Bus::Frames() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return {impl_->frames.begin(), impl_->frames.end()};
}

void Bus::ClearFrames() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->frames.clear();
}

SensorReport Bus::Report(std::uint8_t address) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  for (auto& s : impl_->sensors)
    if (s->Config().address == address) return s->Report();
  SensorReport r;
  r.address = address;
  r.mode = "absent";
  return r;
}

std::vector<SensorReport> Bus::Reports(std::uint8_t address) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<SensorReport> out;
  for (auto& s : impl_->sensors)
    if (s->Config().address == address) out.push_back(s->Report());
  return out;
}

std::string Bus::ReportText() const {
  std::vector<SensorReport> reps;
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    for (std::size_t i = 0; i < impl_->sensors.size(); ++i) {
      reps.push_back(impl_->sensors[i]->Report());
      names.push_back(impl_->Name(i));
    }
  }
  std::ostringstream o;
  if (reps.empty()) o << "no sensors on the bus\n";
  for (std::size_t i = 0; i < reps.size(); ++i) {
    const auto& r = reps[i];
    char head[64];
    std::snprintf(head, sizeof head, "%s (type 0x%04X):", names[i].c_str(), unsigned(r.devId));
    char sum[16];
    std::snprintf(sum, sizeof sum, "0x%04X", unsigned(r.storedChecksum));
    o << head << "\n"
      << "  mode:               " << r.mode << "\n"
      << "  flash sha256:       " << r.flashSha256 << "\n"
      << "  stored checksum:    " << sum << (r.checksumMatches ? " (matches the flash)" : " (does not match the flash)") << "\n"
      << "  pages written:      " << r.pagesWritten << "\n"
      << "  bootloader entries: " << r.bootEntries << "\n"
      << "  requests seen:      " << r.requestsSeen << "\n";
  }
  return o.str();
}

}  // namespace seedsim
