#include "proto/ReceptionUnit.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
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

// What is left of span ms counted from from, at now; 0 once they have passed.
std::uint32_t MsLeft(std::uint32_t now, std::uint32_t from, std::uint32_t span) {
  const std::uint32_t gone = now - from;
  return gone < span ? span - gone : 0;
}

// Time n bytes take on the wire at baud (11 bits each), rounded up; 0 when the speed is unknown.
std::uint32_t WireMs(std::uint32_t n, std::int32_t baud) {
  return baud > 0 ? (n * 11u * 1000u + static_cast<std::uint32_t>(baud) - 1) / static_cast<std::uint32_t>(baud) : 0;
}

// A write or read on port has failed: lost only once the device is found gone.
eLineTrouble PortTrouble(CCOMPort& port) {
  return port.StillThere() ? eLineTrouble::PortRecovered : eLineTrouble::PortLost;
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

// Two answers from the address to one request: their first bytes, to say what they were.
void NoteTwins(sLineReport& r, const std::uint8_t* reply, const sPiece& first, const sPiece& second) {
  const sPiece* twins[2] = {&first, &second};
  for (int k = 0; k < 2; ++k) {
    r.TwinLens[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(twins[k]->Len, sizeof r.Twins[k]));
    std::memcpy(r.Twins[k], reply + twins[k]->At, r.TwinLens[k]);
  }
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


// Where an exchange stands and, once collection is over, how it ended.
enum class CLineContext::eStage : std::uint8_t {
  Settling,     // before sending: earlier attempts, and what came since the last exchange
  Unsent,       // ended without going out (Mark says why)
  Sending,      // nothing stands in the way of sending
  WriteFailed,  // the port refused the request
  Broadcast,    // out; nobody answers it
  Echo,         // out; the adapter's echo of it is coming back
  Reply,        // out; its reply awaited or coming in
  Answered,     // its own answer taken
  Refused,      // what came is no answer: noise, a conflict, two answers from the address
  TimedOut,     // nothing of its own within the timeout
  ReadFailed,   // the port refused to read: judged on what came before
  Overflow,     // the reply would pass its limit: judged likewise
};

// One exchange under way: its request, what its steps hand on to each other, its record.
struct CLineContext::sExchange {
  sExchange(eLineProto proto, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
            std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen)
      : Proto(proto), Port(port), Timeout(timeout), Sent(request, request + requestLen), Req(Sent.data()),
        ReqLen(requestLen), Reply(reply), ReplyLen(replyLen), MaxReply(MaxFrame(proto)) {}

  const eLineProto Proto;
  CCOMPort& Port;
  const std::uint32_t Timeout;
  // The reply lands on the caller's buffer, which may hold the request: kept to compare.
  const std::vector<std::uint8_t> Sent;
  const std::uint8_t* const Req;
  const std::uint16_t ReqLen;
  std::uint8_t* const Reply;
  std::uint16_t& ReplyLen;
  const std::uint16_t MaxReply;

  eStage Stage = eStage::Settling;
  eProtoResult Result = ProtoTimeout;
  sLineReport Report;
  bool Conflict = false;  // two different answers to one request came to light
  bool Fast = false;      // fast mode, as it stood when the exchange began
  std::string Mark;       // why an exchange ended unsent, for the trace

  bool EchoProbe = false;  // a read request: its coming back proves the line echoes
  bool EchoStripped = false;
  std::uint16_t EchoPos = 0;  // bytes of the echo matched so far
  std::uint16_t Want = 0;     // fast mode: the reply's known length
  std::vector<std::uint8_t> Raw;  // everything heard, for the trace
  std::uint32_t SentAt = 0, WaitFrom = 0, LastChunk = 0, LastByteAt = 0;
  std::uint32_t Bound = 0;  // however the bytes keep coming, collection ends this long after sending

  bool Modbus() const { return Proto == eLineProto::Modbus; }
  bool Collecting() const { return ReplyLen > 0 || EchoPos > 0; }
  bool Out() const { return Stage == eStage::Echo || Stage == eStage::Reply; }

  void EndUnsent(eProtoResult result, std::string mark) {
    Stage = eStage::Unsent;
    Result = result;
    Mark = std::move(mark);
  }
  bool Refuse(eLineTrouble trouble) {
    Report.Trouble = trouble;
    Result = ProtoFail;
    Stage = eStage::Refused;
    return true;
  }
  // An echo cut short is no echo: what was taken for one goes back ahead of the reply.
  void RestoreCutEcho() {
    if (EchoPos == 0) return;
    std::memmove(Reply + EchoPos, Reply, ReplyLen);
    std::memcpy(Reply, Req, EchoPos);
    ReplyLen = static_cast<std::uint16_t>(ReplyLen + EchoPos);
    EchoPos = 0;
    if (Stage == eStage::Echo) Stage = eStage::Reply;
  }
  // The trace shows every byte heard; where the reception made more of them than the bytes
  // alone tell (an echo, a stray byte, frames put aside), its verdict says so.
  std::string TraceNote() const {
    const sLineReport& r = Report;
    std::string note = VerdictWords(r.Verdict);
    if (EchoStripped) note += "; echo stripped";
    if (r.StrayBytes) note += "; stray bytes skipped: " + std::to_string(r.StrayBytes);
    if (r.LateFrames) note += "; put aside (late or for another address): " + std::to_string(r.LateFrames);
    if (r.LateAnswer) note += "; the earlier attempt's answer, came late";
    else if (r.EarlierAnswered) note += "; the earlier attempt's answer came late, before this one's";
    if (r.Trouble == eLineTrouble::Conflict) note += "; two different answers to one request";
    if (r.Trouble == eLineTrouble::Doubled) note += "; two answers from the address: two devices share it";
    if (r.NotQuiet) note += "; the line would not fall silent";
    if (r.Trouble == eLineTrouble::PortRecovered) note += "; the port failed to read and is still there";
    return note;
  }
};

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

sExchangeOutcome TransactFrame(CLineContext& line, eLineProto proto, CCOMPort& port, std::uint32_t timeout,
                               std::uint8_t* frame, std::uint16_t len, std::uint16_t& replyLen, sFrameCopy* copy) {
  if (copy) copy->Sent.assign(frame, frame + len);
  const sExchangeOutcome out = line.Transact(proto, port, timeout, frame, len, frame, replyLen);
  if (copy) copy->Received.assign(frame, frame + replyLen);
  return out;
}

// ---- the exchange, step by step ----------------------------------------------------------

sExchangeOutcome CLineContext::Transact(eLineProto proto, CCOMPort& port, std::uint32_t timeout,
                                        const std::uint8_t* request, std::uint16_t requestLen, std::uint8_t* reply,
                                        std::uint16_t& replyLen) {
  replyLen = 0;
  if (requestLen == 0) return {ProtoFail, {}};
  sExchange x(proto, port, timeout, request, requestLen, reply, replyLen);
  SettleEarlier(x);
  if (x.Stage == eStage::Sending) Send(x);
  if (x.Out()) {
    Collect(x);
    Decide(x);
  }
  return Finish(x);
}

void CLineContext::SettleEarlier(sExchange& x) {
  Forget(GetTickCountMs(), x.Port.BaudRate());
  x.Fast = Settings().FastMode;
  if (x.Fast) KeepGapAfterEarlyReply();
  DrainPending(x);
  if (!x.Conflict && !probing_) {
    const sAwaited* last = EarlierAttempt(x.Proto, x.Sent);
    if (last && !last->Answered && last->Given.empty() && (lateSeen_ || LongRunning(x.Proto, x.Req)))
      ListenForLateAnswer(x, *last);
    if (x.Report.Trouble == eLineTrouble::PortLost) {
      awaited_.clear();
      return x.EndUnsent(ProtoFail, "port error while a late answer was awaited");
    }
    if (x.Report.Trouble == eLineTrouble::PortRecovered)
      return x.EndUnsent(ProtoFail, "port error while a late answer was awaited; the port is still there");
    // The late answer to an earlier attempt of this request answers this one: not sent again.
    if (!x.Conflict && TakeSeriesAnswer(x))
      return x.EndUnsent(x.Conflict ? ProtoFail : ProtoOk, "the earlier attempt's answer came late: " +
                                                               Hex(x.Reply, x.ReplyLen) + "; taken, not sent again");
  }
  if (x.Conflict) {
    x.Report.Trouble = eLineTrouble::Conflict;
    return x.EndUnsent(ProtoFail, "an earlier request was answered twice, differently: its outcome is unknown");
  }
  x.Stage = eStage::Sending;
}

void CLineContext::Send(sExchange& x) {
  x.Port.Purge();
  if (trace_) trace_->BeginExchange(GetTickCountMs(), x.Req, x.ReqLen);
  if (x.Port.Write(x.Req, x.ReqLen) != kComOk) {
    x.Report.Trouble = PortTrouble(x.Port);
    if (x.Report.Trouble == eLineTrouble::PortLost) awaited_.clear();
    x.Result = ProtoFail;
    x.Stage = eStage::WriteFailed;
    return;
  }
  x.Report.Sent = true;
  x.SentAt = GetTickCountMs();
  if (x.Req[0] == 0) {
    // Nobody answers a broadcast.
    SleepMs(EofMs(x.Proto));
    x.Result = ProtoOk;
    x.Stage = eStage::Broadcast;
    return;
  }
  // The echo of an adapter without automatic direction control comes back first. A read
  // request can never be its own reply, so its coming back proves the echo.
  const bool echoKnown = Echoes();
  x.EchoProbe = !echoKnown && Settings().LineEcho == kEchoAuto && x.Modbus() &&
                x.Req[1] == kMbFnReadHoldingRegs;
  x.Stage = echoKnown || x.EchoProbe ? eStage::Echo : eStage::Reply;
  // The reply timeout counts from the request's end. A reply begun at the timeout has the time
  // its longest frame takes and the end-of-frame silence, and no more.
  x.WaitFrom = x.LastChunk = x.SentAt;
  x.Bound = x.Timeout + EofMs(x.Proto) + WireMs(x.MaxReply, x.Port.BaudRate());
  x.Want = x.Fast ? ReplyLen(x.Proto, x.Req, x.ReqLen) : 0;
}

// Between reads the port is waited on until bytes come or Over's next decision is due, so a
// quiet line costs nothing. The bootloader's loop looks at the clock before each read,
// Modbus's after it.
void CLineContext::Collect(sExchange& x) {
  const bool modbus = x.Modbus();
  for (;;) {
    if (!modbus && Over(x, GetTickCountMs())) return;
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (x.Port.Read(&chunk, &n) != kComOk) {
      x.Stage = eStage::ReadFailed;
      return;
    }
    if (n > 0 && TakeChunk(x, chunk, n)) return;
    x.Port.WaitReadable(UntilDecision(x, GetTickCountMs()));
    if (modbus && Over(x, GetTickCountMs())) return;
  }
}

// One chunk off the line; true when collection ends with it: the reply would pass its limit,
// or fast mode takes it as complete.
bool CLineContext::TakeChunk(sExchange& x, const std::uint8_t* chunk, std::uint32_t n) {
  const std::uint32_t now = GetTickCountMs();
  const bool hadEcho = x.Stage == eStage::Echo;
  if (!Feed(x, chunk, n)) {
    x.Stage = eStage::Overflow;
    x.Report.NotQuiet = true;
    return true;
  }
  x.LastChunk = x.LastByteAt = now;
  // The request has just finished coming back: its reply is awaited from here.
  if (hadEcho && x.Stage != eStage::Echo && x.EchoPos == 0 && x.ReplyLen == 0) x.WaitFrom = now;
  return CompleteEarly(x);
}

// The echo first, the rest into the reply. False when the reply would pass its limit (the
// chunk is dropped).
bool CLineContext::Feed(sExchange& x, const std::uint8_t* b, std::uint32_t n) {
  if (trace_) x.Raw.insert(x.Raw.end(), b, b + n);
  std::uint32_t i = 0;
  bool echoDone = false;
  while (x.Stage == eStage::Echo && i < n) {
    if (b[i] == x.Req[x.EchoPos]) {
      ++i;
      if (++x.EchoPos == x.ReqLen) {
        x.Stage = eStage::Reply;
        echoDone = true;
      }
    } else {
      // Not an echo after all: what was taken for one is the reply's start.
      x.Stage = eStage::Reply;
      if (x.ReplyLen + x.EchoPos > x.MaxReply) return false;
      std::memcpy(x.Reply + x.ReplyLen, x.Req, x.EchoPos);
      x.ReplyLen = static_cast<std::uint16_t>(x.ReplyLen + x.EchoPos);
      x.EchoPos = 0;
    }
  }
  if (echoDone) {
    x.EchoStripped = true;
    x.EchoPos = 0;
    if (x.EchoProbe && !echoFound_) {
      echoFound_ = true;
      x.Report.EchoFound = true;
      if (trace_) trace_->Mark("line echo: the adapter hands back what is sent; stripped from here on");
    }
  }
  const std::uint32_t rest = n - i;
  if (x.ReplyLen + rest > x.MaxReply) return false;
  if (rest) std::memcpy(x.Reply + x.ReplyLen, b + i, rest);
  x.ReplyLen = static_cast<std::uint16_t>(x.ReplyLen + rest);
  return true;
}

// Whether collection is over, by the time since the request or since the last byte. After the
// end-of-frame silence what came is judged; a judgement that puts it all aside waits on.
bool CLineContext::Over(sExchange& x, std::uint32_t now) {
  if (!x.Collecting()) return now - x.WaitFrom >= x.Timeout;
  if (now - x.LastChunk < EofMs(x.Proto)) {
    if (now - x.WaitFrom < x.Bound) return false;
    x.Report.NotQuiet = true;  // still sending past every bound: judged as it stands
    Judge(x);
    return true;
  }
  // Over a network the bytes come in pieces with gaps of any length: a reply whose length is
  // known is awaited whole, within the exchange's bound; silence decides only where it is not.
  if (x.Port.IsNetwork() && AwaitsRest(x) && now - x.WaitFrom < x.Bound) return false;
  return Judge(x) || now - x.WaitFrom >= x.Timeout;
}

bool CLineContext::AwaitsRest(const sExchange& x) const {
  // The request's first bytes heard back: its echo or the reply's start (both begin with the
  // address and the command); more follows either way.
  if (x.Stage == eStage::Echo) return x.EchoPos > 0 && x.EchoPos < x.ReqLen;
  if (x.Stage != eStage::Reply || x.EchoPos) return false;
  const std::uint16_t want = ReplyLen(x.Proto, x.Req, x.ReqLen);
  if (want == 0 || x.ReplyLen >= want) return false;
  // A frame that is whole already (an exception, another's answer) is judged now.
  if (FrameCrcOk(x.Proto, x.Reply, x.ReplyLen)) return false;
  return SplitReply(x.Proto, x.Req, x.ReqLen, x.Reply, x.ReplyLen).Noise;
}

// Milliseconds from now until Over could next decide, if nothing more comes: the end of the
// silence after the last byte or the bound while a reply comes in, else the reply timeout.
std::uint32_t CLineContext::UntilDecision(const sExchange& x, std::uint32_t now) const {
  if (!x.Collecting()) return MsLeft(now, x.WaitFrom, x.Timeout);
  const std::uint32_t bound = MsLeft(now, x.WaitFrom, x.Bound);
  // A network reply awaited whole: no silence decides it, only its bound.
  if (x.Port.IsNetwork() && AwaitsRest(x)) return bound;
  return std::min(MsLeft(now, x.LastChunk, EofMs(x.Proto)), bound);
}

// The line has been silent for the end-of-frame time: what came is judged. True when that
// decides the exchange; false when all of it was put aside (someone else's frames, an earlier
// attempt's answer) and the exchange waits on for its own.
bool CLineContext::Judge(sExchange& x) {
  x.RestoreCutEcho();
  const sSplit s = SplitReply(x.Proto, x.Req, x.ReqLen, x.Reply, x.ReplyLen);
  if (s.Noise) return x.Refuse(eLineTrouble::Noise);
  x.Report.StrayBytes += s.StrayBytes;
  const std::uint32_t now = GetTickCountMs();
  const sPiece* mine = nullptr;
  bool doubled = false;
  for (const sPiece& f : s.Frames) {
    // An attempt sent earlier and still unanswered has the first claim on an answer.
    if (f.Proto == x.Proto && ToAwaited(x, x.Reply + f.At, f.Len, now)) continue;
    if (!f.Answers) {
      NoteLate(x.Report, f.Proto, x.Reply + f.At, f.Len, x.Reply[f.At] == x.Req[0]);
      continue;
    }
    // A second answer from the address: two devices share it. Probes ask only whether
    // anyone listens, and an earlier probe's answer may come with a later one's.
    if (mine && !probing_ && !doubled) {
      doubled = true;
      NoteTwins(x.Report, x.Reply, *mine, f);
    }
    if (mine) NoteLate(x.Report, x.Proto, x.Reply + mine->At, mine->Len, true);
    mine = &f;
  }
  if (x.Conflict) return x.Refuse(eLineTrouble::Conflict);
  if (doubled) return x.Refuse(eLineTrouble::Doubled);
  if (!mine) {
    // Someone else's frame, or an earlier attempt's: put aside, keep waiting for our own.
    x.ReplyLen = 0;
    x.Result = ProtoTimeout;
    return false;
  }
  alone_[x.Req[0]] = true;
  if (mine->At) std::memmove(x.Reply, x.Reply + mine->At, mine->Len);
  x.ReplyLen = static_cast<std::uint16_t>(mine->Len);
  x.Result = ProtoOk;
  x.Stage = eStage::Answered;
  return true;
}

// A frame that an earlier attempt still awaits goes to it; true when it did.
bool CLineContext::ToAwaited(sExchange& x, const std::uint8_t* frame, std::uint32_t len, std::uint32_t now) {
  sAwaited* a = AwaitedFor(x.Proto, frame, now);
  if (!a) return false;
  if (!GiveToAwaited(*a, frame, len, now)) x.Conflict = true;
  if (a->Request != x.Sent) NoteLate(x.Report, x.Proto, frame, len, true);
  else x.Report.EarlierAnswered = true;
  return true;
}

// Fast mode: a reply of its known length that passes every check is complete at once.
bool CLineContext::CompleteEarly(sExchange& x) {
  if (!x.Want || x.Stage == eStage::Echo || x.EchoPos) return false;
  const bool exception = x.Modbus() && x.ReplyLen == 5 && x.Reply[1] == (x.Req[1] | kMbExceptionFlag);
  if (x.ReplyLen != x.Want && !exception) return false;
  if (!FrameCrcOk(x.Proto, x.Reply, x.ReplyLen) || !FrameAnswers(x.Proto, x.Req, x.Reply)) return false;
  if (!alone_[x.Req[0]]) return false;
  // An earlier attempt may own it: left to the end-of-frame judgement.
  if (AwaitedFor(x.Proto, x.Reply, GetTickCountMs())) return false;
  x.Result = ProtoOk;
  x.Stage = eStage::Answered;
  earlyEndAt_ = GetTickCountMs();
  earlyEndBaud_ = x.Port.BaudRate();
  earlyEnd_ = true;
  return true;
}

void CLineContext::Decide(sExchange& x) {
  const bool readFailed = x.Stage == eStage::ReadFailed;
  if (readFailed || x.Stage == eStage::Overflow) {
    // Judged on what was collected, like any other reply; a read failure with nothing of a
    // reply is the port going away, unless it is found still there.
    if (!x.Collecting() || !Judge(x)) x.Result = ProtoFail;
    if (readFailed && x.Result != ProtoOk) x.Report.Trouble = PortTrouble(x.Port);
  } else if (x.Out()) {
    x.Result = ProtoTimeout;
    x.Stage = eStage::TimedOut;
  }
  SettleSeries(x);
}

// What the line keeps of this request's attempts, now that this one is over.
void CLineContext::SettleSeries(sExchange& x) {
  if (x.Report.Trouble == eLineTrouble::PortLost) {
    awaited_.clear();
  } else if (x.Stage == eStage::Answered) {
    // Earlier attempts answered before this one: all of them must have said the same.
    if (!CloseSeries(x.Proto, x.Req, x.ReqLen, std::vector<std::uint8_t>(x.Reply, x.Reply + x.ReplyLen)))
      x.Conflict = true;
  } else if (x.Result == ProtoTimeout) {
    // None of its own: an earlier attempt's late answer stands for it, and this attempt, which
    // the sensor may still be carrying out, stays awaited.
    if (!x.Conflict && !probing_ && TakeSeriesAnswer(x)) x.Result = ProtoOk;
    if (!probing_) {
      const std::vector<std::uint8_t> given =
          x.Report.LateAnswer ? std::vector<std::uint8_t>(x.Reply, x.Reply + x.ReplyLen) : std::vector<std::uint8_t>();
      awaited_.push_back(sAwaited{x.Proto, x.Sent, x.Port.BaudRate(), x.SentAt, x.Timeout,
                                  x.SentAt + x.Timeout + LateWindow(x.Timeout), false, {}, given});
    }
  }
  if (x.Conflict && x.Report.Trouble != eLineTrouble::PortLost) {
    x.Report.Trouble = eLineTrouble::Conflict;
    x.Result = ProtoFail;
  }
}

// One verdict for the caller and the trace.
sExchangeOutcome CLineContext::Finish(sExchange& x) {
  sLineReport& r = x.Report;
  switch (x.Stage) {
    case eStage::Unsent:
      r.Verdict = ClassifyReply(x.Result, x.Req, x.ReqLen, x.Reply, x.ReplyLen);
      if (trace_) trace_->Mark(x.Mark);
      break;
    case eStage::WriteFailed:
      r.Verdict = {eReplyKind::PortError, 0};
      if (trace_)
        trace_->EndExchange(false, 0, nullptr, 0,
                            r.Trouble == eLineTrouble::PortRecovered ? "port error; the port is still there"
                                                                     : "port error");
      break;
    case eStage::Broadcast:
      r.Verdict = {eReplyKind::Broadcast, 0};
      if (trace_) trace_->EndExchange(true, 0, nullptr, 0, "broadcast, no reply");
      break;
    default:
      r.Verdict = r.Trouble == eLineTrouble::PortLost || r.Trouble == eLineTrouble::PortRecovered
                      ? sReplyVerdict{eReplyKind::PortError, 0}
                      : ClassifyReply(x.Result, x.Req, x.ReqLen, x.Reply, x.Result == ProtoTimeout ? 0 : x.ReplyLen);
      if (trace_)
        trace_->EndExchange(true, x.LastByteAt, x.Raw.data(),
                            static_cast<std::uint16_t>(std::min<std::size_t>(x.Raw.size(), 0xFFFF)), x.TraceNote());
  }
  return {x.Result, r};
}

// ---- earlier attempts ----------------------------------------------------------------------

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
  for (std::uint32_t gone = GetTickCountMs() - earlyEndAt_; gone <= gapMs; gone = GetTickCountMs() - earlyEndAt_)
    SleepMs(gapMs + 1 - gone);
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
void CLineContext::TakeHeard(sExchange& x, const std::uint8_t* b, std::uint32_t n) {
  const sSplit s = Split(x.Proto, x.Req, b, n);
  if (s.Noise) {
    x.Report.StrayBytes += static_cast<int>(n);
    return;
  }
  x.Report.StrayBytes += s.StrayBytes;
  const std::uint32_t now = GetTickCountMs();
  for (const sPiece& f : s.Frames) {
    sAwaited* a = f.Proto == x.Proto ? AwaitedFor(x.Proto, b + f.At, now) : nullptr;
    if (a && !GiveToAwaited(*a, b + f.At, f.Len, now)) x.Conflict = true;
    // An earlier attempt of this very request answered: that may be this one's answer.
    if (a && a->Request == x.Sent) {
      x.Report.EarlierAnswered = true;
      continue;
    }
    NoteLate(x.Report, f.Proto, b + f.At, f.Len, a || b[f.At] == x.Req[0]);
  }
}

// The bytes heard outside an exchange's own wait, into the trace and sorted.
void CLineContext::SortHeard(sExchange& x, std::vector<std::uint8_t>& heard) {
  if (heard.empty()) return;
  if (trace_) trace_->Received(heard.data(), static_cast<std::uint32_t>(heard.size()));
  TakeHeard(x, heard.data(), static_cast<std::uint32_t>(heard.size()));
  heard.clear();
}

// Whatever is pending before a request came after the exchange it belonged to had ended:
// read it and sort it before the queues are purged.
void CLineContext::DrainPending(sExchange& x) {
  std::vector<std::uint8_t> pending;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (x.Port.Read(&chunk, &n) != kComOk || n == 0) break;
    pending.insert(pending.end(), chunk, chunk + n);
    if (pending.size() > 65536) break;
  }
  SortHeard(x, pending);
}

// Before a request goes out again: listens for the earlier attempt's late answer until one of
// the attempts is answered or the last one's late window is over.
void CLineContext::ListenForLateAnswer(sExchange& x, const sAwaited& last) {
  const std::uint32_t from = last.SentAt, until = last.LateUntil, eof = EofMs(x.Proto);
  // A frame under way when the window closes may still finish; a line that never falls silent
  // does not hold the exchange past that.
  const std::uint32_t hardUntil = until + eof + WireMs(MaxFrame(x.Proto), x.Port.BaudRate());
  std::vector<std::uint8_t> heard;
  std::uint32_t lastChunk = 0, dropped = 0;
  for (;;) {
    std::uint8_t* chunk = nullptr;
    std::uint32_t n = 0;
    if (x.Port.Read(&chunk, &n) != kComOk) {
      x.Report.Trouble = PortTrouble(x.Port);
      break;
    }
    const std::uint32_t now = GetTickCountMs();
    if (n > 0) {
      const std::size_t keep = std::min<std::size_t>(n, kHeardKept - std::min(kHeardKept, heard.size()));
      heard.insert(heard.end(), chunk, chunk + keep);
      dropped += static_cast<std::uint32_t>(n - keep);
      lastChunk = now;
    } else if (!heard.empty() && now - lastChunk >= eof) {
      SortHeard(x, heard);
      if (SeriesAnswer(x.Proto, x.Req, x.ReqLen) || x.Conflict) return;
    }
    if (Elapsed(now, from, until) && (heard.empty() || Elapsed(now, from, hardUntil))) {
      if (now - lastChunk < eof || dropped) x.Report.NotQuiet = true;
      break;
    }
    // Until bytes come or the next decision: the heard frames' sorting, or the window's end.
    const std::uint32_t wait = heard.empty() ? MsLeft(now, from, until - from + 1)
                                             : std::min(MsLeft(now, lastChunk, eof), MsLeft(now, from, hardUntil - from + 1));
    x.Port.WaitReadable(wait);
  }
  x.Report.StrayBytes += static_cast<int>(dropped);
  SortHeard(x, heard);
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

// The late answer to an earlier attempt of this request, taken as this exchange's reply.
bool CLineContext::TakeSeriesAnswer(sExchange& x) {
  const std::vector<std::uint8_t>* answer = SeriesAnswer(x.Proto, x.Req, x.ReqLen);
  if (!answer) return false;
  const std::vector<std::uint8_t> a = *answer;
  x.ReplyLen = static_cast<std::uint16_t>(std::min<std::size_t>(a.size(), x.MaxReply));
  std::memcpy(x.Reply, a.data(), x.ReplyLen);
  x.Report.LateAnswer = true;
  x.Report.LateModbus = x.Modbus();
  x.Report.LateCommand = x.Req[1];
  if (!CloseSeries(x.Proto, x.Req, x.ReqLen, a)) x.Conflict = true;
  return true;
}

// This request's attempts are accounted for with answer (empty: none came): the answered
// ones are done with, the rest wait for their answers to be checked against it.
bool CLineContext::CloseSeries(eLineProto p, const std::uint8_t* req, std::uint16_t reqLen,
                               const std::vector<std::uint8_t>& answer) {
  bool agree = true;
  std::erase_if(awaited_, [&](sAwaited& a) {
    if (a.Proto != p || a.Request.size() != reqLen || !std::equal(a.Request.begin(), a.Request.end(), req)) return false;
    if (a.Answered) {
      if (!answer.empty() && a.Answer != answer) agree = false;
      return true;
    }
    a.Given = answer;
    return false;
  });
  return agree;
}
