#include "proto/ReceptionUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "link/CrcUnit.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/FrameTraceUnit.h"
#include "proto/ModbusUnit.h"

namespace {
thread_local sLineReport tReport;
std::atomic<bool> gEchoFound{false};
// Fast mode: when the last reply was taken without its end-of-frame silence, and the baud.
std::atomic<bool> gEarlyEnd{false};
std::atomic<std::uint32_t> gEarlyEndAt{0};
std::atomic<std::int32_t> gEarlyEndBaud{0};

// After a reply taken early the line still needs a rest before the next request: 3.5
// characters at its speed (11 bits each), and never less than 2 ms.
void KeepGapAfterEarlyReply() {
  if (!gEarlyEnd.exchange(false)) return;
  const std::int32_t baud = gEarlyEndBaud.load();
  std::uint32_t gapMs = 2;
  if (baud > 0) gapMs = std::max<std::uint32_t>(gapMs, static_cast<std::uint32_t>((35u * 11u * 1000u / 10u + baud - 1) / baud));
  // Whole ticks: one more than the gap is surely the gap.
  while (GetTickCountMs() - gEarlyEndAt.load() <= gapMs) SleepMs(1);
}

std::uint32_t EofMs(eLineProto p) {
  return static_cast<std::uint32_t>(p == eLineProto::Modbus ? sProtoSettings.ModbusEofTimeout.load()
                                                            : sProtoSettings.BootloaderEofTimeout.load());
}
std::uint16_t MaxReply(eLineProto p) { return p == eLineProto::Modbus ? kMbMaxFrame : kBlMaxFrame; }
std::uint16_t MinFrame(eLineProto p) { return p == eLineProto::Modbus ? 5 : 3; }
eLineProto Other(eLineProto p) { return p == eLineProto::Modbus ? eLineProto::Bootloader : eLineProto::Modbus; }

bool CrcOk(eLineProto p, const std::uint8_t* b, std::uint32_t n) {
  if (n < MinFrame(p)) return false;
  if (p == eLineProto::Modbus)
    return CalcCrc16(b, static_cast<std::uint16_t>(n - 2)) == static_cast<std::uint16_t>(b[n - 2] | (b[n - 1] << 8));
  return CalcCrc8(b, static_cast<std::uint16_t>(n - 1)) == b[n - 1];
}

// Length of a well-formed frame of protocol p at the start of b, as its header tells; 0 if none.
std::uint32_t FrameLenAt(eLineProto p, const std::uint8_t* b, std::uint32_t n) {
  if (n < 3) return 0;
  std::uint32_t len = 0;
  if (p == eLineProto::Modbus) {
    const std::uint8_t fn = b[1];
    if (fn & 0x80) len = 5;
    else if (fn == 0x03 || fn == 0x04) len = 5u + b[2];
    else if (fn == 0x42) len = 5;
    else if (fn == 0x06 || fn == 0x10) len = 8;
  } else {
    switch (b[1]) {
      case kBlCmdExit:
      case kBlCmdPing: len = 3; break;
      case kBlCmdCalcFwCrc:
      case kBlCmdGetPageSize:
      case kBlCmdReadDevId: len = 5; break;
      case kBlCmdWritePage: len = 4; break;
      default: break;
    }
  }
  if (len == 0 || len > n) return 0;
  return CrcOk(p, b, len) ? len : 0;
}

bool StrayByte(std::uint8_t b) { return b == 0x00 || b == 0xFF; }

// A frame of the exchange's protocol from the request's address that answers its command (a
// Modbus exception included).
bool Answers(eLineProto p, const std::uint8_t* request, const std::uint8_t* frame) {
  if (frame[0] != request[0]) return false;
  return frame[1] == request[1] || (p == eLineProto::Modbus && frame[1] == (request[1] | 0x80));
}

enum class eKind { Own, Stray, Noise };
struct sVerdict {
  eKind Kind = eKind::Noise;
  std::uint32_t At = 0, Len = 0;  // Own: where the reply is
  int Late = 0, StrayBytes = 0;
  bool LateModbus = false;
  std::uint8_t LateCommand = 0;
  std::uint8_t LateFrame[16] = {};
  std::uint8_t LateFrameLen = 0;
};

void NoteLate(sVerdict& v, eLineProto p, const std::uint8_t* frame, std::uint32_t len) {
  ++v.Late;
  v.LateModbus = p == eLineProto::Modbus;
  v.LateCommand = frame[1];
  v.LateFrameLen = static_cast<std::uint8_t>(std::min<std::uint32_t>(len, sizeof v.LateFrame));
  std::memcpy(v.LateFrame, frame, v.LateFrameLen);
}

// Frames of either protocol back to back, with at most one stray byte ahead of one of them.
// Own: the last frame that answers the request.
sVerdict Decompose(eLineProto p, const std::uint8_t* request, const std::uint8_t* b, std::uint32_t n) {
  sVerdict v;
  bool own = false;
  std::uint32_t pos = 0;
  while (pos < n) {
    std::uint32_t len = FrameLenAt(p, b + pos, n - pos);
    eLineProto fp = p;
    if (!len) {
      len = FrameLenAt(Other(p), b + pos, n - pos);
      fp = Other(p);
    }
    if (!len) {
      if (v.StrayBytes == 0 && StrayByte(b[pos])) {
        ++v.StrayBytes;
        ++pos;
        continue;
      }
      return sVerdict{};  // noise, nothing of it counted
    }
    if (fp == p && Answers(p, request, b + pos)) {
      own = true;
      v.At = pos;
      v.Len = len;
    } else {
      NoteLate(v, fp, b + pos, len);
    }
    pos += len;
  }
  v.Kind = own ? eKind::Own : (v.Late > 0 ? eKind::Stray : eKind::Noise);
  return v;
}

// What came back for a request, once the line has been silent for the end-of-frame time.
sVerdict Classify(eLineProto p, const std::uint8_t* request, std::uint16_t requestLen, const std::uint8_t* b,
                  std::uint32_t n) {
  sVerdict v;
  if (CrcOk(p, b, n)) {
    if (Answers(p, request, b)) {
      v.Kind = eKind::Own;
      v.Len = n;
      return v;
    }
    // A whole frame for another request or address.
    v.Kind = eKind::Stray;
    NoteLate(v, p, b, n);
    return v;
  }
  // One byte of turnaround noise ahead of an otherwise perfect reply.
  if (n > 1 && StrayByte(b[0]) && CrcOk(p, b + 1, n - 1) && Answers(p, request, b + 1)) {
    const std::uint16_t want = ExpectedReplyLen(p, request, requestLen);
    const bool exception = p == eLineProto::Modbus && (b[2] & 0x80) && n - 1 == 5;
    if (want == 0 || n - 1 == want || exception) {
      v.Kind = eKind::Own;
      v.At = 1;
      v.Len = n - 1;
      v.StrayBytes = 1;
      return v;
    }
  }
  return Decompose(p, request, b, n);
}

void Absorb(const sVerdict& v) {
  tReport.LateFrames += v.Late;
  tReport.StrayBytes += v.StrayBytes;
  if (v.Late) {
    tReport.LateModbus = v.LateModbus;
    tReport.LateCommand = v.LateCommand;
    std::memcpy(tReport.LateFrame, v.LateFrame, sizeof tReport.LateFrame);
    tReport.LateFrameLen = v.LateFrameLen;
  }
}

// Whatever is pending before a request came after the exchange it belonged to had ended:
// read it and note what it was before the queues are purged.
void DrainPending(eLineProto p, CCOMPort& port, const std::uint8_t* request, CFrameTrace* trace) {
  std::vector<std::uint8_t> pending;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (port.Read(&chunk, &n) != kComOk || n == 0) break;
    pending.insert(pending.end(), chunk, chunk + n);
    if (pending.size() > 65536) break;
  }
  if (pending.empty()) return;
  if (trace) trace->Received(pending.data(), static_cast<std::uint32_t>(pending.size()));
  const std::uint32_t n = static_cast<std::uint32_t>(pending.size());
  sVerdict v = Decompose(p, request, pending.data(), n);
  if (v.Kind == eKind::Noise) {
    v = sVerdict{};
    v.StrayBytes = static_cast<int>(n);
  } else if (v.Kind == eKind::Own) {
    // A reply to an earlier request just like this one (a retry): late all the same.
    NoteLate(v, p, pending.data() + v.At, v.Len);
  }
  Absorb(v);
}
}  // namespace

const sLineReport& LastLineReport() { return tReport; }

void ResetLineState() { gEchoFound = false; }

bool LineEchoes() {
  const std::int32_t mode = sProtoSettings.LineEcho.load();
  return mode == kEchoOn || (mode == kEchoAuto && gEchoFound.load());
}

std::uint16_t ExpectedReplyLen(eLineProto proto, const std::uint8_t* request, std::uint16_t requestLen) {
  if (requestLen < 2) return 0;
  if (proto == eLineProto::Modbus) {
    if (request[1] == 0x42) return 5;
    if (request[1] == 0x03 && requestLen >= 6) {
      const unsigned count = static_cast<unsigned>(request[4] << 8 | request[5]);
      return count <= 125 ? static_cast<std::uint16_t>(5 + 2 * count) : 0;
    }
    return 0;
  }
  switch (request[1]) {
    case kBlCmdExit:
    case kBlCmdPing: return 3;
    case kBlCmdCalcFwCrc:
    case kBlCmdGetPageSize:
    case kBlCmdReadDevId: return 5;
    case kBlCmdWritePage: return 4;
    default: return 0;
  }
}

eProtoResult LineTransact(eLineProto proto, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                          std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen) {
  tReport = sLineReport{};
  replyLen = 0;
  if (requestLen == 0) return ProtoFail;
  const bool modbus = proto == eLineProto::Modbus;
  CFrameTrace* trace = ActiveFrameTrace();
  // The reply lands on the caller's buffer, which may hold the request: keep what is compared.
  std::vector<std::uint8_t> sent(request, request + requestLen);
  const std::uint8_t* req = sent.data();

  const bool fast = sProtoSettings.FastMode.load();
  if (fast) KeepGapAfterEarlyReply();
  DrainPending(proto, port, req, trace);
  port.Purge();
  if (trace) trace->BeginExchange(GetTickCountMs(), req, requestLen);
  if (port.Write(req, requestLen) != kComOk) {
    tReport.Trouble = eLineTrouble::PortLost;
    if (trace) trace->EndExchange(false, ProtoFail, 0, nullptr, 0);
    return ProtoFail;
  }
  tReport.Sent = true;
  if (req[0] == 0) {
    // Nobody answers a broadcast.
    SleepMs(EofMs(proto));
    if (trace) trace->EndExchange(true, ProtoOk, 0, nullptr, 0);
    return ProtoOk;
  }

  // The echo of an adapter without automatic direction control comes back first. A read
  // request can never be its own reply, so its coming back proves the echo.
  const std::int32_t echoMode = sProtoSettings.LineEcho.load();
  const bool echoKnown = LineEchoes();
  const bool echoProbe = !echoKnown && echoMode == kEchoAuto && modbus && req[1] == 0x03;
  bool echoPhase = echoKnown || echoProbe;
  std::uint16_t echoPos = 0;
  bool echoStripped = false;

  const std::uint16_t maxReply = MaxReply(proto);
  std::vector<std::uint8_t> raw;  // everything heard, for the trace
  std::uint32_t lastByteAt = 0;
  bool overflow = false;
  // Takes one chunk: the echo first, the rest into the reply. False when the reply would
  // pass its limit (the chunk is dropped).
  auto feed = [&](const std::uint8_t* b, std::uint32_t n) {
    if (trace) raw.insert(raw.end(), b, b + n);
    std::uint32_t i = 0;
    bool echoDone = false;
    while (echoPhase && i < n) {
      if (b[i] == req[echoPos]) {
        ++i;
        if (++echoPos == requestLen) {
          echoPhase = false;
          echoDone = true;
        }
      } else {
        // Not an echo after all: what was taken for one is the reply's start.
        echoPhase = false;
        if (replyLen + echoPos > maxReply) return false;
        std::memcpy(reply + replyLen, req, echoPos);
        replyLen = static_cast<std::uint16_t>(replyLen + echoPos);
        echoPos = 0;
      }
    }
    if (echoDone) {
      echoStripped = true;
      echoPos = 0;
      if (echoProbe && !gEchoFound.exchange(true)) {
        tReport.EchoFound = true;
        if (trace) trace->Mark("line echo: the adapter hands back what is sent; stripped from here on");
      }
    }
    const std::uint32_t rest = n - i;
    if (replyLen + rest > maxReply) return false;
    if (rest) std::memcpy(reply + replyLen, b + i, rest);
    replyLen = static_cast<std::uint16_t>(replyLen + rest);
    return true;
  };

  std::uint32_t waitFrom = GetTickCountMs();  // the reply timeout counts from the request's end
  std::uint32_t lastChunk = waitFrom;
  bool readFailed = false;
  eProtoResult result = ProtoTimeout;
  bool decided = false;
  // The line has been silent for the end-of-frame time: judge what came.
  auto judge = [&] {
    if (echoPos > 0) {  // an echo cut short is no echo
      std::memmove(reply + echoPos, reply, replyLen);
      std::memcpy(reply, req, echoPos);
      replyLen = static_cast<std::uint16_t>(replyLen + echoPos);
      echoPos = 0;
      echoPhase = false;
    }
    const sVerdict v = Classify(proto, req, requestLen, reply, replyLen);
    Absorb(v);
    if (v.Kind == eKind::Own) {
      if (v.At) std::memmove(reply, reply + v.At, v.Len);
      replyLen = static_cast<std::uint16_t>(v.Len);
      result = ProtoOk;
      return true;
    }
    if (v.Kind == eKind::Noise) {
      tReport.Trouble = eLineTrouble::Noise;
      result = ProtoFail;
      return true;
    }
    // Someone else's frame: put it aside and keep waiting for our own.
    replyLen = 0;
    result = ProtoTimeout;
    return false;
  };
  // Whether collection is over, by the time since the request or since the last byte.
  auto over = [&](std::uint32_t now) {
    const bool collecting = replyLen > 0 || echoPos > 0;
    if (!collecting) return now - waitFrom >= timeout;
    if (now - lastChunk < EofMs(proto)) return false;
    if (judge()) {
      decided = true;
      return true;
    }
    return now - waitFrom >= timeout;
  };

  // Fast mode: a reply of its known length that passes every check is complete at once.
  const std::uint16_t want = fast ? ExpectedReplyLen(proto, req, requestLen) : 0;
  auto complete = [&] {
    if (!want || echoPhase || echoPos) return false;
    const bool exception = modbus && replyLen == 5 && reply[1] == (req[1] | 0x80);
    if (replyLen != want && !exception) return false;
    if (!CrcOk(proto, reply, replyLen) || !Answers(proto, req, reply)) return false;
    result = ProtoOk;
    decided = true;
    gEarlyEndAt = GetTickCountMs();
    gEarlyEndBaud = port.BaudRate();
    gEarlyEnd = true;
    return true;
  };

  unsigned polls = 0;
  for (;;) {
    // The bootloader's loop looks at the clock before each read, Modbus's after it.
    if (!modbus && over(GetTickCountMs())) break;
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (port.Read(&chunk, &n) != kComOk) {
      readFailed = true;
      break;
    }
    if (n > 0) {
      const std::uint32_t now = GetTickCountMs();
      const bool hadEcho = echoPhase;
      if (!feed(chunk, n)) {
        overflow = true;
        break;
      }
      lastChunk = lastByteAt = now;
      // The request has just finished coming back: its reply is awaited from here.
      if (hadEcho && !echoPhase && echoPos == 0 && replyLen == 0) waitFrom = now;
      if (complete()) break;
    }
    if (!modbus || polls > 2) SleepMs(1);
    ++polls;
    if (modbus && over(GetTickCountMs())) break;
  }

  if (!decided) {
    if (readFailed || overflow) {
      // Judged on what was collected, like any other reply; a read failure with nothing of a
      // reply is the port going away.
      if (replyLen > 0 || echoPos > 0) {
        if (!judge()) result = ProtoFail;
      } else {
        result = ProtoFail;
      }
      if (readFailed && result != ProtoOk) tReport.Trouble = eLineTrouble::PortLost;
    } else {
      result = ProtoTimeout;
    }
  }
  if (trace) {
    // The trace shows every byte heard; where the reception made more of them than the bytes
    // alone tell (an echo, a stray byte, frames put aside), its verdict says so.
    std::string note;
    if (echoStripped || tReport.StrayBytes || tReport.LateFrames || tReport.Trouble != eLineTrouble::None) {
      note = tReport.Trouble == eLineTrouble::PortLost
                 ? "port error"
                 : VerdictWords(ClassifyReply(result, req, requestLen, reply, result == ProtoTimeout ? 0 : replyLen));
      if (echoStripped) note += "; echo stripped";
      if (tReport.StrayBytes) note += "; stray bytes skipped: " + std::to_string(tReport.StrayBytes);
      if (tReport.LateFrames) note += "; put aside (late or for another address): " + std::to_string(tReport.LateFrames);
    }
    trace->EndExchange(true, result, lastByteAt, raw.data(),
                       static_cast<std::uint16_t>(std::min<std::size_t>(raw.size(), 0xFFFF)), note);
  }
  return result;
}
