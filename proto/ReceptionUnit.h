#pragma once
// The one request/reply exchange under both protocol clients, and the line context it runs in.
// What goes out is the request as it stands; what comes back is taken the way a real line
// delivers it: an adapter's echo of the request, one stray byte ahead of a reply, a late reply
// to an earlier request or a frame meant for someone else (put aside, waiting goes on), noise
// (a failed attempt worth another). The context remembers what it asked and has not had an
// answer to, so an answer that may belong to an earlier attempt is never taken for a later one.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/GlobalsUnit.h"
#include "link/ComPortUnit.h"
#include "proto/FrameRulesUnit.h"
#include "proto/ProtoTypes.h"

class CFrameTrace;

// What made the last exchange fail, beyond its eProtoResult.
enum class eLineTrouble : std::uint8_t {
  None,
  Noise,     // bytes that form no reply to the request: worth another attempt
  PortLost,  // the port refused to write or to read and is gone: adapter pulled, line gone
  // The port refused to write or to read but is still there (opened again where it had to
  // be): a failed attempt worth another, as noise is.
  PortRecovered,
  Conflict,  // two attempts of one request were answered differently: neither can be trusted
  Doubled,   // two answers to one request from its address: two devices share that address
};

// What the last exchange on a line met.
struct sLineReport {
  eLineTrouble Trouble = eLineTrouble::None;
  bool Sent = false;  // the request went out on the line
  // Well-formed frames that answered another request (late ones) or another address, seen
  // before the request went out or while its reply was awaited; the last one's kind.
  int LateFrames = 0;
  // Of those, the ones that came late: answers to awaited attempts or frames from the request's
  // own address (not another device's).
  int LateOnes = 0;
  bool LateModbus = false;
  std::uint8_t LateCommand = 0;
  std::uint8_t LateFrame[16] = {};  // its first bytes, to say what it was
  std::uint8_t LateFrameLen = 0;
  int StrayBytes = 0;      // bytes of no frame: pending before the request, or one ahead of the reply
  bool EchoFound = false;  // this exchange found out that the line echoes what is sent
  // The reply is an earlier attempt's answer that came after that attempt's timeout.
  bool LateAnswer = false;
  // An earlier attempt of this request was answered, late, while this one was under way.
  bool EarlierAnswered = false;
  // The reply, or the bytes judged, read against the request (the trace shows the same).
  sReplyVerdict Verdict;
  // Doubled: the two answers heard, their first bytes.
  std::uint8_t Twins[2][16] = {};
  std::uint8_t TwinLens[2] = {};
  // The line would not fall silent: bytes kept coming until the exchange's bound (or its
  // buffer) ran out. A babbling device or adapter; reported as noise.
  bool NotQuiet = false;
};

// What one exchange came to: its result and what the line did on the way, in one record.
struct sExchangeOutcome {
  eProtoResult Result = ProtoFail;
  sLineReport Report;
};

// The frames of one exchange, for a caller that keeps them: the request as it went out and
// the bytes taken as its reply (none when nothing came, or nothing was sent).
struct sFrameCopy {
  std::vector<std::uint8_t> Sent, Received;
};

// The adapter's local echo: found from a read request coming back (Auto), or forced.
enum : std::int32_t { kEchoAuto = 0, kEchoOn = 1, kEchoOff = 2 };

// One line's state for one run or census: its echo, the rest a reply taken early needs, the
// requests sent and not answered within their timeout, the trace. Made new for each run, so a
// run starts knowing nothing of the line, and handed to every request on it. Used by one
// worker at a time.
class CLineContext {
public:
  // settings: where its end-of-frame times, echo and fast mode are read (its run's); none: the
  // process settings, for a line used outside any run.
  explicit CLineContext(CFrameTrace* trace = nullptr, const IProtoSettings* settings = nullptr)
      : trace_(trace), settings_(settings) {}
  // A line a job makes for itself takes the job's settings.
  void UseSettings(const IProtoSettings* settings) { settings_ = settings; }

  // Sends the request on port and collects its reply into reply (256 bytes for Modbus, 8192
  // for the bootloader). ProtoTimeout: nothing of its own came within timeout; ProtoFail: a
  // port error (PortLost only once the port is found gone, PortRecovered while it is still
  // there), bytes that make no frame, or two answers from the address; ProtoOk: a frame
  // with a good checksum from the request's address (the caller judges its content). A
  // broadcast (address 0) waits the end-of-frame time. Whatever the line does, the exchange
  // ends within its timeout, the end-of-frame time and the time its longest reply takes on
  // the wire.
  sExchangeOutcome Transact(eLineProto proto, CCOMPort& port, std::uint32_t timeout, const std::uint8_t* request,
                            std::uint16_t requestLen, std::uint8_t* reply, std::uint16_t& replyLen);
  // Whether the exchanges strip an echo of the request now.
  bool Echoes() const;
  // Whether an answer has come after its request's timeout on this line.
  bool LateSeen() const { return lateSeen_; }

  // Exchanges that only ask whether anyone listens (the fast bootloader wait): an earlier
  // one's answer tells that as well as the last one's, so none is kept as awaited.
  void SetProbing(bool on) { probing_ = on; }
  // Whether the address has been heard answering alone, its reply judged after the line fell
  // silent. Only then may fast mode take its replies as soon as they are whole: a second
  // device at the address would answer right after the first.
  bool HeardAlone(std::uint8_t address) const { return alone_[address]; }

  // True the first time it is asked on this line: a port that keeps its own link settings (a
  // raw TCP gateway) says once per run that it cannot switch them.
  bool FirstFixedLinkNote() { return !fixedLinkNoted_ && (fixedLinkNoted_ = true); }

  // The trace of this run, if any: the link settings in force, marks, writing out.
  CFrameTrace* Trace() const { return trace_; }
  void TraceLink(std::int32_t baud, std::uint8_t parity, std::uint8_t stopBits);
  void TraceMark(const std::string& text);
  void FlushTrace();

private:
  struct sAwaited {
    eLineProto Proto = eLineProto::Modbus;
    std::vector<std::uint8_t> Request;
    std::int32_t Baud = 0;
    std::uint32_t SentAt = 0, Timeout = 0;
    // Until then an answer to its command and address is taken as its own.
    std::uint32_t LateUntil = 0;
    bool Answered = false;
    std::vector<std::uint8_t> Answer;
    // The answer its request was given (from another attempt), when one was.
    std::vector<std::uint8_t> Given;
  };
  // One exchange under way: its request, what it has heard, where it stands (ReceptionUnit.cpp).
  struct sExchange;
  enum class eStage : std::uint8_t;

  // The steps of an exchange, in their order.
  // Before sending: what came since the last exchange is sorted, an earlier attempt's late
  // answer awaited or taken; a conflict or a lost port ends the exchange unsent.
  void SettleEarlier(sExchange& x);
  // The request goes out; a broadcast then waits the end-of-frame time.
  void Send(sExchange& x);
  // Reads until the reply is judged, complete early, or the time is up.
  void Collect(sExchange& x);
  bool TakeChunk(sExchange& x, const std::uint8_t* chunk, std::uint32_t n);
  bool Feed(sExchange& x, const std::uint8_t* b, std::uint32_t n);
  bool Over(sExchange& x, std::uint32_t now);
  std::uint32_t UntilDecision(const sExchange& x, std::uint32_t now) const;
  bool Judge(sExchange& x);
  // A network port's reply of known length still short of it, no whole frame in it yet.
  bool AwaitsRest(const sExchange& x) const;
  bool ToAwaited(sExchange& x, const std::uint8_t* frame, std::uint32_t len, std::uint32_t now);
  bool CompleteEarly(sExchange& x);
  // After collection: the result, and what the line keeps of this request's attempts.
  void Decide(sExchange& x);
  void SettleSeries(sExchange& x);
  // The verdict into the record and the trace; the outcome the caller gets.
  sExchangeOutcome Finish(sExchange& x);

  void KeepGapAfterEarlyReply();
  void DrainPending(sExchange& x);
  void SortHeard(sExchange& x, std::vector<std::uint8_t>& heard);
  void TakeHeard(sExchange& x, const std::uint8_t* b, std::uint32_t n);
  void ListenForLateAnswer(sExchange& x, const sAwaited& last);
  bool TakeSeriesAnswer(sExchange& x);
  // Drops what can no longer be answered: past its late window, or asked at other settings.
  void Forget(std::uint32_t now, std::int32_t baud);
  // The oldest awaited attempt a frame may answer, or null.
  sAwaited* AwaitedFor(eLineProto p, const std::uint8_t* frame, std::uint32_t now);
  // Gives the frame to an awaited attempt; false when it contradicts the answer its request got.
  bool GiveToAwaited(sAwaited& a, const std::uint8_t* frame, std::uint32_t len, std::uint32_t now);
  // The newest awaited attempt of this very request, or null.
  sAwaited* EarlierAttempt(eLineProto p, const std::vector<std::uint8_t>& request);
  const std::vector<std::uint8_t>* SeriesAnswer(eLineProto p, const std::uint8_t* req, std::uint16_t reqLen) const;
  // False when an earlier attempt's answer contradicts answer.
  bool CloseSeries(eLineProto p, const std::uint8_t* req, std::uint16_t reqLen, const std::vector<std::uint8_t>& answer);

  sProtoValues Settings() const;
  std::uint32_t EofMs(eLineProto p) const;

  CFrameTrace* trace_ = nullptr;
  const IProtoSettings* settings_ = nullptr;
  bool echoFound_ = false;
  bool lateSeen_ = false;
  bool probing_ = false;
  bool fixedLinkNoted_ = false;
  // Fast mode: when the last reply was taken without its end-of-frame silence, and the baud.
  bool earlyEnd_ = false;
  std::uint32_t earlyEndAt_ = 0;
  std::int32_t earlyEndBaud_ = 0;
  std::deque<sAwaited> awaited_;
  bool alone_[256] = {};
};

// The exchange under every request function: the request in frame goes out, its reply lands in
// frame (replyLen bytes), and copy, when given, keeps both as they were.
sExchangeOutcome TransactFrame(CLineContext& line, eLineProto proto, CCOMPort& port, std::uint32_t timeout,
                               std::uint8_t* frame, std::uint16_t len, std::uint16_t& replyLen, sFrameCopy* copy);
