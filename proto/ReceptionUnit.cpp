#include "proto/ReceptionUnit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/GlobalsUnit.h"
#include "common/PlatformUnit.h"
#include "proto/FrameTraceUnit.h"

namespace {
eLineProto Other(eLineProto p) { return p == eLineProto::Modbus ? eLineProto::Bootloader : eLineProto::Modbus; }
bool StrayByte(std::uint8_t b) { return b == 0x00 || b == 0xFF; }

// How long after its timeout an unanswered attempt may still be answered: its own timeout
// again, and never less than a second (a slow device behind a buffering adapter).
std::uint32_t LateWindow(std::uint32_t timeout) { return std::max<std::uint32_t>(timeout, 1000); }

// Commands that keep the sensor busy for a while: a second copy sent while the first is still
// being carried out is lost or, worse, done twice. Before sending one again the late answer to
// the first is awaited.
bool LongRunning(eLineProto p, const std::uint8_t* request) {
  return p == eLineProto::Bootloader && (request[1] == kBlCmdWritePage || request[1] == kBlCmdCalcFwCrc);
}

bool Elapsed(std::uint32_t now, std::uint32_t from, std::uint32_t until) { return now - from > until - from; }

// Time n bytes take on the wire at baud (11 bits each), rounded up; 0 when the speed is unknown.
std::uint32_t WireMs(std::uint32_t n, std::int32_t baud) {
  return baud > 0 ? (n * 11u * 1000u + static_cast<std::uint32_t>(baud) - 1) / static_cast<std::uint32_t>(baud) : 0;
}

// What is kept of the bytes heard while a late answer is awaited: a few frames' worth, enough
// for the trace to show a babble; the rest is counted, not kept.
constexpr std::size_t kHeardKept = 4096;
}  // namespace


namespace {
// One frame found in the bytes heard.
struct sPiece {
  std::uint32_t At = 0, Len = 0;
  eLineProto Proto = eLineProto::Modbus;
  bool Answers = false;  // of the exchange's protocol, from the request's address, to its command
};
struct sSplit {
  bool Noise = false;  // bytes that make no frames: nothing of them counted
  int StrayBytes = 0;
  std::vector<sPiece> Frames;
};

// Frames of either protocol back to back, with at most one stray byte ahead of one of them.
sSplit Split(eLineProto p, const std::uint8_t* request, const std::uint8_t* b, std::uint32_t n) {
  sSplit s;
  std::uint32_t pos = 0;
  while (pos < n) {
    std::uint32_t len = FrameLenAt(p, b + pos, n - pos);
    eLineProto fp = p;
    if (!len) {
      len = FrameLenAt(Other(p), b + pos, n - pos);
      fp = Other(p);
    }
    if (!len) {
      if (s.StrayBytes == 0 && StrayByte(b[pos])) {
        ++s.StrayBytes;
        ++pos;
        continue;
      }
      return sSplit{true, 0, {}};
    }
    s.Frames.push_back({pos, len, fp, fp == p && FrameAnswers(p, request, b + pos)});
    pos += len;
  }
  if (s.Frames.empty()) return sSplit{true, 0, {}};  // a stray byte alone is no reply
  return s;
}

// What came back for a request, once the line has been silent for the end-of-frame time.
sSplit SplitReply(eLineProto p, const std::uint8_t* request, std::uint16_t requestLen, const std::uint8_t* b,
                  std::uint32_t n) {
  if (FrameCrcOk(p, b, n)) return sSplit{false, 0, {{0, n, p, FrameAnswers(p, request, b)}}};
  // One byte of turnaround noise ahead of an otherwise perfect reply.
  if (n > 1 && StrayByte(b[0]) && FrameCrcOk(p, b + 1, n - 1) && FrameAnswers(p, request, b + 1)) {
    const std::uint16_t want = ReplyLen(p, request, requestLen);
    const bool exception = p == eLineProto::Modbus && (b[2] & kMbExceptionFlag) && n - 1 == 5;
    if (want == 0 || n - 1 == want || exception) return sSplit{false, 1, {{1, n - 1, p, true}}};
  }
  return Split(p, request, b, n);
}

void NoteLate(sLineReport& r, eLineProto p, const std::uint8_t* frame, std::uint32_t len, bool late) {
  ++r.LateFrames;
  if (late) ++r.LateOnes;
  r.LateModbus = p == eLineProto::Modbus;
  r.LateCommand = frame[1];
  r.LateFrameLen = static_cast<std::uint8_t>(std::min<std::uint32_t>(len, sizeof r.LateFrame));
  std::memcpy(r.LateFrame, frame, r.LateFrameLen);
}

std::string Hex(const std::uint8_t* b, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}
}  // namespace

CLineContext& LineOf(CCOMPort& port) {
  if (!port.Line()) port.AdoptLine(std::make_unique<CLineContext>());
  return static_cast<CLineContext&>(*port.Line());
}

eProtoResult LineTransact(eLineProto proto, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                          std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen) {
  return LineOf(port).Transact(proto, port, timeout, request, requestLen, reply, replyLen);
}

sProtoValues CLineContext::Settings() const {
  static const CProcessProtoSettings process;
  return (settings_ ? *settings_ : static_cast<const IProtoSettings&>(process)).Values();
}

std::uint32_t CLineContext::EofMs(eLineProto p) const {
  const sProtoValues s = Settings();
  return static_cast<std::uint32_t>(p == eLineProto::Modbus ? s.ModbusEofTimeout : s.BootloaderEofTimeout);
}

bool CLineContext::Echoes() const {
  const std::int32_t mode = Settings().LineEcho;
  return mode == kEchoOn || (mode == kEchoAuto && echoFound_);
}

void CLineContext::TraceLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits) {
  if (trace_) trace_->NoteLink(baud, parity, stopBits);
}
void CLineContext::TraceMark(const std::string& text) {
  if (trace_) trace_->Mark(text);
}
void CLineContext::FlushTrace() {
  if (trace_) trace_->Flush();
}

// After a reply taken early the line still needs a rest before the next request: 3.5
// characters at its speed (11 bits each), and never less than 2 ms.
void CLineContext::KeepGapAfterEarlyReply() {
  if (!earlyEnd_) return;
  earlyEnd_ = false;
  std::uint32_t gapMs = 2;
  if (earlyEndBaud_ > 0)
    gapMs = std::max<std::uint32_t>(gapMs, static_cast<std::uint32_t>((35u * 11u * 1000u / 10u + earlyEndBaud_ - 1) /
                                                                      earlyEndBaud_));
  // Whole ticks: one more than the gap is surely the gap.
  while (GetTickCountMs() - earlyEndAt_ <= gapMs) SleepMs(1);
}

void CLineContext::Forget(std::uint32_t now, std::int32_t baud) {
  // An answer at other line settings comes as noise: what was asked at them is over.
  std::erase_if(awaited_, [&](const sAwaited& a) { return a.Baud != baud || Elapsed(now, a.SentAt, a.LateUntil); });
}

CLineContext::sAwaited* CLineContext::AwaitedFor(eLineProto p, const std::uint8_t* frame, std::uint32_t now) {
  for (sAwaited& a : awaited_)
    if (!a.Answered && a.Proto == p && !Elapsed(now, a.SentAt, a.LateUntil) && FrameAnswers(p, a.Request.data(), frame))
      return &a;
  return nullptr;
}

bool CLineContext::GiveToAwaited(sAwaited& a, const std::uint8_t* frame, std::uint32_t len, std::uint32_t now) {
  a.Answered = true;
  a.Answer.assign(frame, frame + len);
  if (Elapsed(now, a.SentAt, a.SentAt + a.Timeout)) lateSeen_ = true;
  return a.Given.empty() || a.Given == a.Answer;
}

CLineContext::sAwaited* CLineContext::EarlierAttempt(eLineProto p, const std::vector<std::uint8_t>& request) {
  for (auto it = awaited_.rbegin(); it != awaited_.rend(); ++it)
    if (it->Proto == p && it->Request == request) return &*it;
  return nullptr;
}

// Sorts frames heard outside an exchange's own wait (pending before the request, or while a
// late answer is awaited): answers to awaited attempts go to them, the rest is put aside.
void CLineContext::TakeHeard(eLineProto p, const std::uint8_t* req, std::uint16_t reqLen, const std::uint8_t* b,
                             std::uint32_t n) {
  const sSplit s = Split(p, req, b, n);
  if (s.Noise) {
    report_.StrayBytes += static_cast<int>(n);
    return;
  }
  report_.StrayBytes += s.StrayBytes;
  const std::uint32_t now = GetTickCountMs();
  for (const sPiece& f : s.Frames) {
    sAwaited* a = f.Proto == p ? AwaitedFor(p, b + f.At, now) : nullptr;
    if (a && !GiveToAwaited(*a, b + f.At, f.Len, now)) conflict_ = true;
    // An earlier attempt of this very request answered: that may be this one's answer.
    if (a && a->Request.size() == reqLen && std::equal(a->Request.begin(), a->Request.end(), req)) {
      report_.EarlierAnswered = true;
      continue;
    }
    NoteLate(report_, f.Proto, b + f.At, f.Len, a || b[f.At] == req[0]);
  }
}

// Whatever is pending before a request came after the exchange it belonged to had ended:
// read it and sort it before the queues are purged.
void CLineContext::DrainPending(eLineProto p, CCOMPort& port, const std::uint8_t* req, std::uint16_t reqLen) {
  std::vector<std::uint8_t> pending;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (port.Read(&chunk, &n) != kComOk || n == 0) break;
    pending.insert(pending.end(), chunk, chunk + n);
    if (pending.size() > 65536) break;
  }
  if (pending.empty()) return;
  if (trace_) trace_->Received(pending.data(), static_cast<std::uint32_t>(pending.size()));
  TakeHeard(p, req, reqLen, pending.data(), static_cast<std::uint32_t>(pending.size()));
}

// Before a request goes out again: listens for the earlier attempt's late answer until one of
// the attempts is answered or the last one's late window is over.
void CLineContext::ListenForLateAnswer(eLineProto p, CCOMPort& port, const std::uint8_t* req, std::uint16_t reqLen,
                                       const sAwaited& last) {
  const std::uint32_t from = last.SentAt, until = last.LateUntil;
  // A frame under way when the window closes may still finish; a line that never falls silent
  // does not hold the exchange past that.
  const std::uint32_t hardUntil = until + EofMs(p) + WireMs(MaxFrame(p), port.BaudRate());
  std::vector<std::uint8_t> heard;
  std::uint32_t lastChunk = 0, dropped = 0;
  auto answered = [&] { return SeriesAnswer(p, req, reqLen) != nullptr; };
  auto sort = [&] {
    if (heard.empty()) return;
    if (trace_) trace_->Received(heard.data(), static_cast<std::uint32_t>(heard.size()));
    TakeHeard(p, req, reqLen, heard.data(), static_cast<std::uint32_t>(heard.size()));
    heard.clear();
  };
  for (;;) {
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (port.Read(&chunk, &n) != kComOk) {
      report_.Trouble = eLineTrouble::PortLost;
      break;
    }
    const std::uint32_t now = GetTickCountMs();
    if (n > 0) {
      const std::size_t keep = std::min<std::size_t>(n, kHeardKept - std::min(kHeardKept, heard.size()));
      heard.insert(heard.end(), chunk, chunk + keep);
      dropped += static_cast<std::uint32_t>(n - keep);
      lastChunk = now;
    } else if (!heard.empty() && now - lastChunk >= EofMs(p)) {
      sort();
      if (answered() || conflict_) return;
    }
    if (Elapsed(now, from, until) && (heard.empty() || Elapsed(now, from, hardUntil))) {
      if (now - lastChunk < EofMs(p) || dropped) report_.NotQuiet = true;
      break;
    }
    SleepMs(1);
  }
  report_.StrayBytes += static_cast<int>(dropped);
  sort();
}

// The answer an earlier attempt of this request got after its own wait, if any.
const std::vector<std::uint8_t>* CLineContext::SeriesAnswer(eLineProto p, const std::uint8_t* req,
                                                            std::uint16_t reqLen) const {
  for (const sAwaited& a : awaited_)
    if (a.Answered && a.Given.empty() && a.Proto == p && a.Request.size() == reqLen &&
        std::equal(a.Request.begin(), a.Request.end(), req))
      return &a.Answer;
  return nullptr;
}

// This request's attempts are accounted for with answer (empty: none came): the answered
// ones are done with, the rest wait for their answers to be checked against it.
void CLineContext::CloseSeries(eLineProto p, const std::uint8_t* req, std::uint16_t reqLen,
                               const std::vector<std::uint8_t>& answer) {
  std::erase_if(awaited_, [&](sAwaited& a) {
    if (a.Proto != p || a.Request.size() != reqLen || !std::equal(a.Request.begin(), a.Request.end(), req)) return false;
    if (a.Answered) {
      if (!answer.empty() && a.Answer != answer) conflict_ = true;
      return true;
    }
    a.Given = answer;
    return false;
  });
}

eProtoResult CLineContext::Transact(eLineProto proto, CCOMPort& port, std::uint32_t timeout,
                                    const std::uint8_t* request, std::uint16_t requestLen, std::uint8_t* reply,
                                    std::uint16_t& replyLen) {
  report_ = sLineReport{};
  conflict_ = false;
  replyLen = 0;
  if (requestLen == 0) return ProtoFail;
  const bool modbus = proto == eLineProto::Modbus;
  // The reply lands on the caller's buffer, which may hold the request: keep what is compared.
  const std::vector<std::uint8_t> sent(request, request + requestLen);
  const std::uint8_t* req = sent.data();
  const std::uint16_t maxReply = MaxFrame(proto);

  // An exchange that ends without going out: an earlier attempt's late answer, or a conflict.
  auto endUnsent = [&](eProtoResult result, const std::string& mark) {
    report_.Verdict = ClassifyReply(result, req, requestLen, reply, replyLen);
    if (trace_) trace_->Mark(mark);
    return result;
  };
  // The late answer to an earlier attempt of this request answers this one: it is not sent again.
  auto takeSeriesAnswer = [&]() -> bool {
    const std::vector<std::uint8_t>* answer = SeriesAnswer(proto, req, requestLen);
    if (!answer) return false;
    const std::vector<std::uint8_t> a = *answer;
    replyLen = static_cast<std::uint16_t>(std::min<std::size_t>(a.size(), maxReply));
    std::memcpy(reply, a.data(), replyLen);
    report_.LateAnswer = true;
    report_.LateModbus = modbus;
    report_.LateCommand = req[1];
    CloseSeries(proto, req, requestLen, a);
    return true;
  };

  Forget(GetTickCountMs(), port.BaudRate());
  const bool fast = Settings().FastMode;
  if (fast) KeepGapAfterEarlyReply();
  DrainPending(proto, port, req, requestLen);
  if (!conflict_ && !probing_) {
    const sAwaited* last = EarlierAttempt(proto, sent);
    if (last && !last->Answered && last->Given.empty() && (lateSeen_ || LongRunning(proto, req)))
      ListenForLateAnswer(proto, port, req, requestLen, *last);
    if (report_.Trouble == eLineTrouble::PortLost) {
      awaited_.clear();
      return endUnsent(ProtoFail, "port error while a late answer was awaited");
    }
    if (!conflict_ && takeSeriesAnswer())
      return endUnsent(conflict_ ? ProtoFail : ProtoOk,
                       "the earlier attempt's answer came late: " + Hex(reply, replyLen) + "; taken, not sent again");
  }
  if (conflict_) {
    report_.Trouble = eLineTrouble::Conflict;
    return endUnsent(ProtoFail, "an earlier request was answered twice, differently: its outcome is unknown");
  }

  port.Purge();
  if (trace_) trace_->BeginExchange(GetTickCountMs(), req, requestLen);
  if (port.Write(req, requestLen) != kComOk) {
    report_.Trouble = eLineTrouble::PortLost;
    awaited_.clear();
    report_.Verdict = {eReplyKind::PortError, 0};
    if (trace_) trace_->EndExchange(false, 0, nullptr, 0, "port error");
    return ProtoFail;
  }
  report_.Sent = true;
  const std::uint32_t sentAt = GetTickCountMs();
  if (req[0] == 0) {
    // Nobody answers a broadcast.
    SleepMs(EofMs(proto));
    report_.Verdict = {eReplyKind::Broadcast, 0};
    if (trace_) trace_->EndExchange(true, 0, nullptr, 0, "broadcast, no reply");
    return ProtoOk;
  }

  // The echo of an adapter without automatic direction control comes back first. A read
  // request can never be its own reply, so its coming back proves the echo.
  const std::int32_t echoMode = Settings().LineEcho;
  const bool echoKnown = Echoes();
  const bool echoProbe = !echoKnown && echoMode == kEchoAuto && modbus && req[1] == kMbFnReadHoldingRegs;
  bool echoPhase = echoKnown || echoProbe;
  std::uint16_t echoPos = 0;
  bool echoStripped = false;

  std::vector<std::uint8_t> raw;  // everything heard, for the trace
  std::uint32_t lastByteAt = 0;
  bool overflow = false;
  // Takes one chunk: the echo first, the rest into the reply. False when the reply would
  // pass its limit (the chunk is dropped).
  auto feed = [&](const std::uint8_t* b, std::uint32_t n) {
    if (trace_) raw.insert(raw.end(), b, b + n);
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
      if (echoProbe && !echoFound_) {
        echoFound_ = true;
        report_.EchoFound = true;
        if (trace_) trace_->Mark("line echo: the adapter hands back what is sent; stripped from here on");
      }
    }
    const std::uint32_t rest = n - i;
    if (replyLen + rest > maxReply) return false;
    if (rest) std::memcpy(reply + replyLen, b + i, rest);
    replyLen = static_cast<std::uint16_t>(replyLen + rest);
    return true;
  };

  std::uint32_t waitFrom = sentAt;  // the reply timeout counts from the request's end
  std::uint32_t lastChunk = waitFrom;
  // However the bytes keep coming, collection ends here: a reply begun at the timeout has had
  // the time its longest frame takes and the end-of-frame silence.
  const std::uint32_t bound = timeout + EofMs(proto) + WireMs(maxReply, port.BaudRate());
  bool readFailed = false;
  eProtoResult result = ProtoTimeout;
  bool decided = false;
  bool own = false;  // the reply is this attempt's own answer
  // The line has been silent for the end-of-frame time: judge what came.
  auto judge = [&] {
    if (echoPos > 0) {  // an echo cut short is no echo
      std::memmove(reply + echoPos, reply, replyLen);
      std::memcpy(reply, req, echoPos);
      replyLen = static_cast<std::uint16_t>(replyLen + echoPos);
      echoPos = 0;
      echoPhase = false;
    }
    const sSplit s = SplitReply(proto, req, requestLen, reply, replyLen);
    if (s.Noise) {
      report_.Trouble = eLineTrouble::Noise;
      result = ProtoFail;
      return true;
    }
    report_.StrayBytes += s.StrayBytes;
    const std::uint32_t now = GetTickCountMs();
    const sPiece* mine = nullptr;
    bool doubled = false;
    for (const sPiece& f : s.Frames) {
      // An attempt sent earlier and still unanswered has the first claim on an answer.
      if (sAwaited* a = f.Proto == proto ? AwaitedFor(proto, reply + f.At, now) : nullptr) {
        if (!GiveToAwaited(*a, reply + f.At, f.Len, now)) conflict_ = true;
        if (a->Request != sent) NoteLate(report_, f.Proto, reply + f.At, f.Len, true);
        else report_.EarlierAnswered = true;
        continue;
      }
      if (f.Answers) {
        // A second answer from the address: two devices share it. Probes ask only whether
        // anyone listens, and an earlier probe's answer may come with a later one's.
        if (mine && !probing_ && !doubled) {
          doubled = true;
          const sPiece* twins[2] = {mine, &f};
          for (int k = 0; k < 2; ++k) {
            report_.TwinLens[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(twins[k]->Len, 16));
            std::memcpy(report_.Twins[k], reply + twins[k]->At, report_.TwinLens[k]);
          }
        }
        if (mine) NoteLate(report_, proto, reply + mine->At, mine->Len, true);
        mine = &f;
      } else {
        NoteLate(report_, f.Proto, reply + f.At, f.Len, reply[f.At] == req[0]);
      }
    }
    if (conflict_) {
      report_.Trouble = eLineTrouble::Conflict;
      result = ProtoFail;
      return true;
    }
    if (doubled) {
      report_.Trouble = eLineTrouble::Doubled;
      result = ProtoFail;
      return true;
    }
    if (mine) {
      alone_[req[0]] = true;
      if (mine->At) std::memmove(reply, reply + mine->At, mine->Len);
      replyLen = static_cast<std::uint16_t>(mine->Len);
      result = ProtoOk;
      own = true;
      return true;
    }
    // Someone else's frame, or an earlier attempt's: put aside, keep waiting for our own.
    replyLen = 0;
    result = ProtoTimeout;
    return false;
  };
  // Whether collection is over, by the time since the request or since the last byte.
  auto over = [&](std::uint32_t now) {
    const bool collecting = replyLen > 0 || echoPos > 0;
    if (!collecting) return now - waitFrom >= timeout;
    if (now - lastChunk < EofMs(proto)) {
      if (now - waitFrom < bound) return false;
      report_.NotQuiet = true;  // still sending past every bound: judged as it stands
      decided = judge();
      return true;
    }
    if (judge()) {
      decided = true;
      return true;
    }
    return now - waitFrom >= timeout;
  };

  // Fast mode: a reply of its known length that passes every check is complete at once.
  const std::uint16_t want = fast ? ReplyLen(proto, req, requestLen) : 0;
  auto complete = [&] {
    if (!want || echoPhase || echoPos) return false;
    const bool exception = modbus && replyLen == 5 && reply[1] == (req[1] | kMbExceptionFlag);
    if (replyLen != want && !exception) return false;
    if (!FrameCrcOk(proto, reply, replyLen) || !FrameAnswers(proto, req, reply)) return false;
    if (!alone_[req[0]]) return false;
    // An earlier attempt may own it: left to the end-of-frame judgement.
    if (AwaitedFor(proto, reply, GetTickCountMs())) return false;
    result = ProtoOk;
    decided = own = true;
    earlyEndAt_ = GetTickCountMs();
    earlyEndBaud_ = port.BaudRate();
    earlyEnd_ = true;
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
        report_.NotQuiet = true;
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
      if (readFailed && result != ProtoOk) report_.Trouble = eLineTrouble::PortLost;
    } else {
      result = ProtoTimeout;
    }
  }

  if (report_.Trouble == eLineTrouble::PortLost) {
    awaited_.clear();
  } else if (own) {
    // Earlier attempts answered before this one: all of them must have said the same.
    CloseSeries(proto, req, requestLen, std::vector<std::uint8_t>(reply, reply + replyLen));
  } else if (result == ProtoTimeout) {
    // None of its own: an earlier attempt's late answer stands for it, and this attempt, which
    // the sensor may still be carrying out, stays awaited.
    if (!conflict_ && !probing_ && takeSeriesAnswer()) result = ProtoOk;
    if (!probing_) {
      const std::vector<std::uint8_t> given =
          report_.LateAnswer ? std::vector<std::uint8_t>(reply, reply + replyLen) : std::vector<std::uint8_t>();
      awaited_.push_back(sAwaited{proto, sent, port.BaudRate(), sentAt, timeout,
                                  sentAt + timeout + LateWindow(timeout), false, {}, given});
    }
  }
  if (conflict_ && report_.Trouble != eLineTrouble::PortLost) {
    report_.Trouble = eLineTrouble::Conflict;
    result = ProtoFail;
  }

  // One verdict for the caller and the trace.
  const bool special = echoStripped || report_.StrayBytes || report_.LateFrames || report_.LateAnswer ||
                       report_.EarlierAnswered || report_.NotQuiet || report_.Trouble != eLineTrouble::None;
  report_.Verdict = report_.Trouble == eLineTrouble::PortLost
                        ? sReplyVerdict{eReplyKind::PortError, 0}
                        : ClassifyReply(result, req, requestLen, reply, result == ProtoTimeout ? 0 : replyLen);
  if (trace_) {
    // The trace shows every byte heard; where the reception made more of them than the bytes
    // alone tell (an echo, a stray byte, frames put aside), its verdict says so.
    std::string note = VerdictWords(report_.Verdict);
    if (special) {
      if (echoStripped) note += "; echo stripped";
      if (report_.StrayBytes) note += "; stray bytes skipped: " + std::to_string(report_.StrayBytes);
      if (report_.LateFrames) note += "; put aside (late or for another address): " + std::to_string(report_.LateFrames);
      if (report_.LateAnswer) note += "; the earlier attempt's answer, came late";
      else if (report_.EarlierAnswered) note += "; the earlier attempt's answer came late, before this one's";
      if (report_.Trouble == eLineTrouble::Conflict) note += "; two different answers to one request";
      if (report_.Trouble == eLineTrouble::Doubled) note += "; two answers from the address: two devices share it";
      if (report_.NotQuiet) note += "; the line would not fall silent";
    }
    trace_->EndExchange(true, lastByteAt, raw.data(),
                        static_cast<std::uint16_t>(std::min<std::size_t>(raw.size(), 0xFFFF)), note);
  }
  return result;
}
