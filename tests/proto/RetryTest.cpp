// Retries on a slow line: an answer that may belong to an earlier attempt is never taken for a
// later one, two different answers to one request are no answer, and where a reply ends in
// each mode.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "testkit/PtyPortFixture.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"
#include "proto/ReceptionUnit.h"

namespace {

Bytes WritePageReq() { return WithCrc8({1, 0x05, 0, 0, 0, 0, 2, 0, 0xAA, 0x55}); }
Bytes WriteStatus(std::uint8_t status) { return WithCrc8({1, 0x05, status}); }
Bytes ReadReq(std::uint8_t addr) { return WithCrc16({addr, 0x03, 0x00, 0x00, 0x00, 0x01}); }
Bytes ReadRep(std::uint8_t addr, std::uint16_t v) {
  return WithCrc16({addr, 0x03, 0x02, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
// Reads of one register each, by register: their replies look alike and differ in value only.
Bytes RegReq(std::uint16_t reg) {
  return WithCrc16({1, 0x03, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg), 0x00, 0x01});
}
Bytes Ping(std::uint8_t addr) { return WithCrc8({addr, 0x02}); }
Bytes PageSizeReq() { return WithCrc8({1, 0x04}); }
Bytes PageSizeRep(std::uint16_t size) {
  return WithCrc8({1, 0x04, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)});
}
Bytes ChecksumReq() { return WithCrc8({1, 0x03}); }
Bytes ChecksumRep(std::uint16_t crc) {
  return WithCrc8({1, 0x03, static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)});
}

constexpr std::uint32_t kPageTimeoutMs = 400;  // short, so the late window stays short

std::string ModeName(bool fast) { return fast ? "fast" : "default"; }

// Retries run in both modes. Fast mode takes a reply early only from an address heard
// answering alone, so there the address is heard alone first: the early path is the one taken.
class RetryLine : public PtyPortTest {
protected:
  void UseMode(bool fast) {
    sProtoSettings.FastMode = fast;
    if (!fast) return;
    peer.Start(3, {{0, Ping(1)}});
    ASSERT_EQ(Ask(Ping(1), kReplyTimeoutMs).result, ProtoOk);
    EXPECT_EQ(peer.Join(), Ping(1));
    ASSERT_TRUE(line.HeardAlone(1));
  }
  // One exchange of either protocol: the Modbus requests here are all reads, 8 bytes long.
  Exchange Ask(const Bytes& request, std::uint32_t timeout) {
    if (request.size() == 8 && request[1] == 0x03) return TimedTransact<kMbMaxFrame>(MbTransact, line, port, request, timeout);
    return TimedTransact<kBlMaxFrame>(BlTransact, line, port, request, timeout);
  }
  // The peer hears the request and plays script (nothing: it stays silent); the exchange
  // times out.
  void Unanswered(const Bytes& request, std::uint32_t timeout, const PeerScript& script = {}) {
    peer.Start(request.size(), script);
    EXPECT_EQ(Ask(request, timeout).result, ProtoTimeout);
    EXPECT_EQ(peer.Join(), request);
  }
  // Bytes the far end sends now, waited for until they are queued on the port's side.
  void Queue(const Bytes& bytes) {
    const int before = InputQueued();
    ASSERT_TRUE(pty.send(bytes));
    ASSERT_TRUE(WaitQueued(before + static_cast<int>(bytes.size())));
  }
};

// A read timed out (the sensor heard it, its answer is late) and is asked again at once; what
// the line brings while the second attempt is awaited decides. The first answer belongs to
// the first attempt, the second to the second.
struct RetryCase {
  const char* name;
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
  PeerScript retryAnswers;
  eProtoResult result;
  Bytes reply;
  eLineTrouble trouble;
};

class ReadRetry : public RetryLine, public ::testing::WithParamInterface<std::tuple<RetryCase, bool>> {};

TEST_P(ReadRetry, AnAnswerThatMayBeTheFirstAttemptsIsNeverTakenForTheSecond) {
  const RetryCase& c = std::get<0>(GetParam());
  UseMode(std::get<1>(GetParam()));
  peer.Start(8, {});
  const Exchange first = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kSilentTimeoutMs);
  EXPECT_EQ(peer.Join(), ReadReq(1));
  ASSERT_EQ(first.result, ProtoTimeout);

  peer.Start(8, c.retryAnswers);
  const Exchange second = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kSilentTimeoutMs + 300);
  EXPECT_EQ(peer.Join(), ReadReq(1));
  EXPECT_EQ(second.result, c.result);
  EXPECT_EQ(second.reply, c.reply);
  EXPECT_EQ(second.report.Trouble, c.trouble);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadRetry,
    ::testing::Combine(
        ::testing::Values(
            RetryCase{"two_different_answers", {{0, ReadRep(1, 0x0600)}, {150, ReadRep(1, 0x0700)}}, ProtoFail,
                      ReadRep(1, 0x0700), eLineTrouble::Conflict},
            RetryCase{"two_equal_answers", {{0, ReadRep(1, 0x0600)}, {150, ReadRep(1, 0x0600)}}, ProtoOk,
                      ReadRep(1, 0x0600), eLineTrouble::None},
            // One answer only: the first attempt's, and both asked the same.
            RetryCase{"one_answer", {{0, ReadRep(1, 0x0600)}}, ProtoOk, ReadRep(1, 0x0600), eLineTrouble::None}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
    });

// The second attempt's own answer comes late, during the next request to the same address
// and function, and contradicts what the first said: never "the last one wins", and never
// taken for the next request's answer.
class RetryInMode : public RetryLine, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    RetryLine::SetUp();
    UseMode(GetParam());
  }
};

TEST_P(RetryInMode, LateAnswerThatContradictsFailsTheNextExchange) {
  peer.Start(8, {});
  ASSERT_EQ(TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kSilentTimeoutMs).result, ProtoTimeout);
  peer.Join();
  peer.Start(8, {{0, ReadRep(1, 0x0600)}});
  const Exchange second = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kSilentTimeoutMs);
  peer.Join();
  ASSERT_EQ(second.result, ProtoOk);
  EXPECT_TRUE(second.report.LateAnswer);

  const Bytes other = WithCrc16({1, 0x03, 0x00, 0x01, 0x00, 0x01});
  peer.Start(8, {{0, ReadRep(1, 0x0700)}, {150, ReadRep(1, 0x0015)}});
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, other, kReplyTimeoutMs);
  EXPECT_EQ(peer.Join(), other);
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::Conflict);
}

// A page write is not sent again while the first copy's late answer may still come; when it
// does, it is the page's answer.
TEST_P(RetryInMode, LateAnswerBeforeTheRetryAnswersTheFirstAttemptAndNothingIsSentAgain) {
  const Bytes req = WritePageReq();
  // Heard at once, answered well after the timeout.
  peer.Start(req.size(), {{static_cast<int>(kPageTimeoutMs) + 300, WriteStatus(0)}});
  const Exchange first = TimedTransact<kBlMaxFrame>(BlTransact, line, port, req, kPageTimeoutMs);
  ASSERT_EQ(first.result, ProtoTimeout);
  const Exchange second = TimedTransact<kBlMaxFrame>(BlTransact, line, port, req, kPageTimeoutMs);
  peer.Join();
  EXPECT_EQ(second.result, ProtoOk);
  EXPECT_EQ(second.reply, WriteStatus(0));
  EXPECT_TRUE(second.report.LateAnswer);
  EXPECT_FALSE(second.report.Sent);
  EXPECT_TRUE(pty.receive(200).empty()) << "the page was written a second time";

  // The next page goes out as usual, and its answer is its own.
  const Bytes next = WithCrc8({1, 0x05, 2, 0, 0, 0, 2, 0, 0x11, 0x22});
  peer.Start(next.size(), {{0, WriteStatus(0)}});
  const Exchange third = TimedTransact<kBlMaxFrame>(BlTransact, line, port, next, kPageTimeoutMs);
  EXPECT_EQ(peer.Join(), next);
  EXPECT_EQ(third.result, ProtoOk);
  EXPECT_FALSE(third.report.LateAnswer);
}

// A page write whose first copy stays unanswered is written again only after that copy's late
// window; the second copy refused and the first's OK after it: the page is not written.
TEST_P(RetryInMode, RetriedPageRefusedIsNotWrittenWhateverComesAfter) {
  const Bytes data = {0xAA, 0x55};
  peer.Start(WritePageReq().size(), {});
  EXPECT_EQ(BlWritePage(line, port, kPageTimeoutMs, 1, 0, 2, data.data()).Result, ProtoTimeout);
  EXPECT_EQ(peer.Join(), WritePageReq());
  peer.Start(WritePageReq().size(), {{0, WriteStatus(1)}, {150, WriteStatus(0)}}, 10000);
  EXPECT_EQ(BlWritePage(line, port, kPageTimeoutMs, 1, 0, 2, data.data()).Result, ProtoFail);
  EXPECT_EQ(peer.Join(), WritePageReq());
}

INSTANTIATE_TEST_SUITE_P(Modes, RetryInMode, ::testing::Bool(),
                         [](const auto& info) { return ModeName(info.param); });

// A value for each register: a reply tells which read it answers only by its value.
Bytes RegRep(std::uint16_t reg) { return ReadRep(1, static_cast<std::uint16_t>(0x0A00 + reg)); }

// Reads of other registers asked first and left unanswered, then one more read of the same
// address and function. A frame that may answer an earlier read goes to the oldest one still
// awaiting it, and only while it is awaited: inside its late window (its timeout and as long
// again, at least a second) and at the link settings it was asked at.
enum class Meanwhile { Nothing, LateWindowPasses, LinkChanges };
struct ClaimCase {
  const char* name;
  friend void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::uint16_t> unanswered;  // registers asked first, in this order
  std::uint32_t unansweredTimeoutMs;
  Meanwhile meanwhile;
  Bytes queued;        // waiting on the port before the read goes out
  std::uint16_t reg;   // the read then asked
  PeerScript script;   // what the peer sends once it hears that read
  eProtoResult result;
  Bytes reply;
  bool sent;
  int lateFrames;
};

constexpr std::uint32_t kUnansweredMs = 200;     // its late window: a second after it
constexpr std::uint32_t kClaimTimeoutMs = 2000;  // the read's: well past the answers scripted for it

class EarlierClaim : public RetryLine, public ::testing::WithParamInterface<std::tuple<ClaimCase, bool>> {};

TEST_P(EarlierClaim, AFrameGoesToTheOldestAttemptStillAwaitingIt) {
  const ClaimCase& c = std::get<0>(GetParam());
  UseMode(std::get<1>(GetParam()));
  for (std::uint16_t reg : c.unanswered) Unanswered(RegReq(reg), c.unansweredTimeoutMs);
  if (c.meanwhile == Meanwhile::LateWindowPasses) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  if (c.meanwhile == Meanwhile::LinkChanges) {
    port.Close();
    ASSERT_EQ(port.Open(pty.slavePath(), 19200, 1, 0, 8192), kComOk);
  }
  if (!c.queued.empty()) Queue(c.queued);
  if (c.sent) peer.Start(8, c.script);
  const Exchange e = Ask(RegReq(c.reg), kClaimTimeoutMs);
  if (c.sent) {
    EXPECT_EQ(peer.Join(), RegReq(c.reg));
  }
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.reply, c.reply);
  EXPECT_EQ(e.report.Sent, c.sent);
  EXPECT_EQ(e.report.LateFrames, c.lateFrames);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::None);
}


INSTANTIATE_TEST_SUITE_P(
    Lines, EarlierClaim,
    ::testing::Combine(
        ::testing::Values(
            // Both late answers come, in the order asked: each goes to its own read.
            ClaimCase{"answers_in_its_own_wait_go_to_the_oldest", {0, 1}, kUnansweredMs, Meanwhile::Nothing, {}, 0,
                      {{0, Concat(RegRep(0), RegRep(1))}}, ProtoOk, RegRep(0), true, 1},
            ClaimCase{"answers_before_it_goes_out_go_to_the_oldest", {0, 1}, kUnansweredMs, Meanwhile::Nothing,
                      Concat(RegRep(0), RegRep(1)), 1, {}, ProtoOk, RegRep(1), false, 1},
            // Register 0's late answer while register 1 is read: the reply may be either's.
            ClaimCase{"late_answer_inside_its_window", {0}, kUnansweredMs, Meanwhile::Nothing, {}, 1,
                      {{300, RegRep(0)}}, ProtoTimeout, {}, true, 1},
            ClaimCase{"late_answer_inside_a_long_timeouts_window", {0}, 2000, Meanwhile::Nothing, {}, 1,
                      {{1200, RegRep(0)}}, ProtoTimeout, {}, true, 1},
            ClaimCase{"answer_after_the_late_window", {0}, kUnansweredMs, Meanwhile::LateWindowPasses, {}, 1,
                      {{300, RegRep(1)}}, ProtoOk, RegRep(1), true, 0},
            ClaimCase{"answer_once_the_late_window_ends_in_its_wait", {0}, kUnansweredMs, Meanwhile::Nothing, {}, 1,
                      {{1100, RegRep(1)}}, ProtoOk, RegRep(1), true, 0},
            // The earlier read was asked at other settings: its answer would come as noise now.
            ClaimCase{"answer_at_other_link_settings", {0}, kUnansweredMs, Meanwhile::LinkChanges, {}, 1,
                      {{300, RegRep(1)}}, ProtoOk, RegRep(1), true, 0},
            // Complete at its length, but an earlier read owns it: fast mode too leaves it to the
            // end-of-frame judgement, and takes the read's own answer after it.
            ClaimCase{"earlier_answer_just_ahead_of_its_own", {0}, kUnansweredMs, Meanwhile::Nothing, {}, 1,
                      {{0, RegRep(0)}, {kShortGapMs, RegRep(1)}}, ProtoOk, RegRep(1), true, 1},
            ClaimCase{"earlier_answer_well_ahead_of_its_own", {0}, kUnansweredMs, Meanwhile::Nothing, {}, 1,
                      {{0, RegRep(0)}, {kLongGapMs, RegRep(1)}}, ProtoOk, RegRep(1), true, 1}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
    });

// A request timed out and its answer comes late. An ordinary request is sent again at once,
// unless a late answer has already been seen on the line; a page write or the checksum
// command is not while the first copy's answer may still come, whatever other frames come
// first. Either way the late answer stands for it.
struct ResendCase {
  const char* name;
  friend void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.name; }
  bool lateSeenBefore;   // an earlier read's answer came after its timeout
  Bytes earlier;         // asked first and left unanswered (empty: nothing)
  Bytes request;
  PeerScript firstCopy;  // what the peer sends once it hears the first copy
  bool sentAgain;
  Bytes reply;
};

class Resend : public RetryLine, public ::testing::WithParamInterface<std::tuple<ResendCase, bool>> {};

TEST_P(Resend, WaitsForTheFirstCopysAnswerWhereItMustAndTakesIt) {
  const ResendCase& c = std::get<0>(GetParam());
  UseMode(std::get<1>(GetParam()));
  if (c.lateSeenBefore) {
    Unanswered(RegReq(2), kUnansweredMs, {{400, RegRep(2)}});
    ASSERT_TRUE(WaitQueued(7));
  }
  if (!c.earlier.empty()) Unanswered(c.earlier, kPageTimeoutMs);
  peer.Start(c.request.size(), c.firstCopy);
  ASSERT_EQ(Ask(c.request, kPageTimeoutMs).result, ProtoTimeout);
  EXPECT_EQ(line.LateSeen(), c.lateSeenBefore);
  const Exchange second = Ask(c.request, 1000);
  EXPECT_EQ(peer.Join(), c.request);
  EXPECT_EQ(second.result, ProtoOk);
  EXPECT_EQ(second.reply, c.reply);
  EXPECT_TRUE(second.report.LateAnswer);
  EXPECT_EQ(second.report.Sent, c.sentAgain);
  EXPECT_EQ(pty.receive(200), c.sentAgain ? c.request : Bytes{}) << "what reached the sensor after the first copy";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Resend,
    ::testing::Combine(
        ::testing::Values(
            ResendCase{"checksum", false, {}, ChecksumReq(), {{700, ChecksumRep(0x1234)}}, false, ChecksumRep(0x1234)},
            ResendCase{"page_write_after_another_devices_frame", false, {}, WritePageReq(),
                       {{500, Ping(2)}, {300, WriteStatus(0)}}, false, WriteStatus(0)},
            ResendCase{"page_write_after_another_requests_late_answer", false, PageSizeReq(), WritePageReq(),
                       {{500, PageSizeRep(1024)}, {300, WriteStatus(0)}}, false, WriteStatus(0)},
            ResendCase{"read", false, {}, RegReq(0), {{700, RegRep(0)}}, true, RegRep(0)},
            ResendCase{"read_after_a_late_answer_was_seen", true, {}, RegReq(0), {{700, RegRep(0)}}, false,
                       RegRep(0)}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
    });

// The page size was asked twice: the first attempt timed out, the second was answered 1024.
// The first attempt's answer then comes late and says 512: the page size is unknown, wherever
// that answer shows up.
enum class Shows { BeforeSending, WhileListening, InItsOwnWait };
struct ConflictCase {
  const char* name;
  friend void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }
  Shows where;
  bool sent;  // the page write it shows up at went out
};

class Contradiction : public RetryLine, public ::testing::WithParamInterface<std::tuple<ConflictCase, bool>> {};

TEST_P(Contradiction, FailsTheExchangeItShowsUpIn) {
  const ConflictCase& c = std::get<0>(GetParam());
  UseMode(std::get<1>(GetParam()));
  Unanswered(PageSizeReq(), kPageTimeoutMs);
  peer.Start(3, {{0, PageSizeRep(1024)}});
  Exchange e = Ask(PageSizeReq(), kReplyTimeoutMs);
  peer.Join();
  ASSERT_EQ(e.result, ProtoOk);
  ASSERT_EQ(e.reply, PageSizeRep(1024));

  const Bytes write = WritePageReq();
  switch (c.where) {
    case Shows::BeforeSending:
      Queue(PageSizeRep(512));
      break;
    case Shows::WhileListening:
      // The write times out first; the late answer comes while its own is listened for.
      peer.Start(write.size(), {{250, PageSizeRep(512)}});
      ASSERT_EQ(Ask(write, 100).result, ProtoTimeout);
      break;
    case Shows::InItsOwnWait:
      peer.Start(write.size(), {{0, PageSizeRep(512)}, {150, WriteStatus(0)}});
      break;
  }
  e = Ask(write, kReplyTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(e.report.Trouble, eLineTrouble::Conflict);
  EXPECT_EQ(e.report.Sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Contradiction,
    ::testing::Combine(::testing::Values(ConflictCase{"before_sending", Shows::BeforeSending, false},
                                         ConflictCase{"while_listening", Shows::WhileListening, false},
                                         ConflictCase{"in_its_own_wait", Shows::InItsOwnWait, true}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
    });

// Probes only ask whether anyone listens: none is kept awaited, so an answer goes to the probe
// under way whichever probe it answers, and two answers in one wait are not two devices. The
// request after probing starts clean.
struct ProbeCase {
  const char* name;
  friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
  PeerScript first, second;  // what the peer sends once it hears each probe
};

class Probes : public RetryLine, public ::testing::WithParamInterface<std::tuple<ProbeCase, bool>> {};

TEST_P(Probes, KeepNothingAwaited) {
  const ProbeCase& c = std::get<0>(GetParam());
  UseMode(std::get<1>(GetParam()));
  line.SetProbing(true);
  Unanswered(Ping(1), kUnansweredMs, c.first);
  peer.Start(3, c.second);
  Exchange e = Ask(Ping(1), kReplyTimeoutMs);
  EXPECT_EQ(peer.Join(), Ping(1));
  line.SetProbing(false);
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, Ping(1));

  peer.Start(3, {{0, Ping(1)}});
  e = Ask(Ping(1), kReplyTimeoutMs);
  EXPECT_EQ(peer.Join(), Ping(1));
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_TRUE(e.report.Sent);
  EXPECT_FALSE(e.report.LateAnswer);
  EXPECT_FALSE(e.report.EarlierAnswered);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Probes,
    ::testing::Combine(::testing::Values(ProbeCase{"first_unanswered", {}, {{0, Ping(1)}}},
                                         ProbeCase{"first_answered_late", {{300, Ping(1)}}, {{0, Ping(1)}}},
                                         ProbeCase{"two_answers_in_one_wait", {}, {{0, Concat(Ping(1), Ping(1))}}}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
    });

// A reply waiting in the queue from an identical request nobody awaits any more: late, put
// aside; the request still goes out and takes its own answer.
TEST_F(PtyPortTest, PendingReplyToAnIdenticalRequestIsNotedLate) {
  ASSERT_TRUE(pty.send(ReadRep(1, 0x0600)));
  ASSERT_TRUE(WaitQueued(7));
  peer.Start(8, {{0, ReadRep(1, 0x0700)}});
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kReplyTimeoutMs);
  EXPECT_EQ(peer.Join(), ReadReq(1));
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, ReadRep(1, 0x0700));
  EXPECT_EQ(e.report.LateFrames, 1);
  EXPECT_EQ(e.report.LateCommand, 0x03);
}

// An over-long reply is a babbling line, not a port that went away.
TEST_F(PtyPortTest, OverLongReplyIsNoiseNotALostPort) {
  peer.Start(8, {{0, Bytes(600, 0x55)}});
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), kReplyTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_NE(e.report.Trouble, eLineTrouble::PortLost);
}

// Where a reply ends: in the default mode only the end-of-frame silence ends it, complete or
// not; in fast mode a reply complete at its length ends at once, but only one that answers
// the request.
class ReplyEnd : public PtyPortTest {
protected:
  void SetUp() override {
    PtyPortTest::SetUp();
    sProtoSettings.ModbusEofTimeout = 600;
  }
  Exchange Read(const PeerScript& script) {
    peer.Start(8, script);
    const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), 3000);
    peer.Join();
    return e;
  }
};

TEST_F(ReplyEnd, DefaultModeWaitsForTheSilenceAfterACompleteReply) {
  const Exchange e = Read({{0, ReadRep(1, 0x0600)}});
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_GE(e.ms, 600 - 2) << "a reply ended at its length outside fast mode";
}

struct ForeignCase {
  const char* name;
  friend void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }
  Bytes foreign;  // the reply's length and a good checksum, but not the answer
};
class FastEnd : public ReplyEnd, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(FastEnd, CompleteFrameForSomeoneElseIsNotTheReply) {
  sProtoSettings.FastMode = true;
  const Exchange e = Read({{0, GetParam().foreign}, {1000, ReadRep(1, 0x0600)}});
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, ReadRep(1, 0x0600));
  EXPECT_EQ(e.report.LateFrames, 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, FastEnd,
                         ::testing::Values(ForeignCase{"another_address", ReadRep(2, 0x0600)},
                                           ForeignCase{"another_function", WithCrc16({1, 0x04, 0x02, 0x06, 0x00})}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a reply taken early the line still rests 3.5 characters before the next request: at
// 1200 baud that is 33 ms, far more than an early exchange takes.
TEST_F(PtyPortTest, FastModeKeepsTheGapAfterAReplyTakenEarly) {
  port.Close();
  ASSERT_EQ(port.Open(pty.slavePath(), 1200, 1, 0, 8192), kComOk);
  sProtoSettings.FastMode = true;
  // Heard answering alone first, its reply judged after the silence: only then taken early.
  peer.Start(8, {{0, ReadRep(1, 0x0600)}});
  Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), 3000);
  peer.Join();
  ASSERT_TRUE(line.HeardAlone(1));
  sProtoSettings.ModbusEofTimeout = 1000;
  peer.Start(8, {{0, ReadRep(1, 0x0600)}});
  e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), 3000);
  peer.Join();
  ASSERT_EQ(e.result, ProtoOk);
  ASSERT_LT(e.ms, 1000) << "not taken early";
  const std::int64_t after = NowMs();
  peer.Start(8, {{0, ReadRep(1, 0x0600)}});
  e = TimedTransact<kMbMaxFrame>(MbTransact, line, port, ReadReq(1), 3000);
  peer.Join();
  ASSERT_EQ(e.result, ProtoOk);
  EXPECT_GE(NowMs() - after, 33) << "the next request went out without the rest";
}

}  // namespace
