// Retries on a slow line: an answer that may belong to an earlier attempt is never taken for a
// later one, two different answers to one request are no answer, and where a reply ends in
// each mode.
#include <gtest/gtest.h>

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

constexpr std::uint32_t kPageTimeoutMs = 400;  // short, so the late window stays short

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

class ReadRetry : public PtyPortTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ReadRetry, AnAnswerThatMayBeTheFirstAttemptsIsNeverTakenForTheSecond) {
  const RetryCase& c = GetParam();
  peer.Start(8, {});
  const Exchange first = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), kSilentTimeoutMs);
  EXPECT_EQ(peer.Join(), ReadReq(1));
  ASSERT_EQ(first.result, ProtoTimeout);

  peer.Start(8, c.retryAnswers);
  const Exchange second = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), kSilentTimeoutMs + 300);
  EXPECT_EQ(peer.Join(), ReadReq(1));
  EXPECT_EQ(second.result, c.result);
  EXPECT_EQ(second.reply, c.reply);
  EXPECT_EQ(line.Report().Trouble, c.trouble);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadRetry,
    ::testing::Values(
        RetryCase{"two_different_answers", {{0, ReadRep(1, 0x0600)}, {150, ReadRep(1, 0x0700)}}, ProtoFail,
                  ReadRep(1, 0x0700), eLineTrouble::Conflict},
        RetryCase{"two_equal_answers", {{0, ReadRep(1, 0x0600)}, {150, ReadRep(1, 0x0600)}}, ProtoOk,
                  ReadRep(1, 0x0600), eLineTrouble::None},
        // One answer only: the first attempt's, and both asked the same.
        RetryCase{"one_answer", {{0, ReadRep(1, 0x0600)}}, ProtoOk, ReadRep(1, 0x0600), eLineTrouble::None}),
    [](const auto& info) { return std::string(info.param.name); });

// The second attempt's own answer comes late, during the next request to the same address
// and function, and contradicts what the first said: never "the last one wins", and never
// taken for the next request's answer.
TEST_F(PtyPortTest, LateAnswerThatContradictsFailsTheNextExchange) {
  peer.Start(8, {});
  ASSERT_EQ(TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), kSilentTimeoutMs).result, ProtoTimeout);
  peer.Join();
  peer.Start(8, {{0, ReadRep(1, 0x0600)}});
  const Exchange second = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), kSilentTimeoutMs);
  peer.Join();
  ASSERT_EQ(second.result, ProtoOk);
  EXPECT_TRUE(line.Report().LateAnswer);

  const Bytes other = WithCrc16({1, 0x03, 0x00, 0x01, 0x00, 0x01});
  peer.Start(8, {{0, ReadRep(1, 0x0700)}, {150, ReadRep(1, 0x0015)}});
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, port, other, kReplyTimeoutMs);
  EXPECT_EQ(peer.Join(), other);
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_EQ(line.Report().Trouble, eLineTrouble::Conflict);
}

// A page write is not sent again while the first copy's late answer may still come; when it
// does, it is the page's answer.
TEST_F(PtyPortTest, LateAnswerBeforeTheRetryAnswersTheFirstAttemptAndNothingIsSentAgain) {
  const Bytes req = WritePageReq();
  // Heard at once, answered well after the timeout.
  peer.Start(req.size(), {{static_cast<int>(kPageTimeoutMs) + 300, WriteStatus(0)}});
  const Exchange first = TimedTransact<kBlMaxFrame>(BlTransact, port, req, kPageTimeoutMs);
  ASSERT_EQ(first.result, ProtoTimeout);
  const Exchange second = TimedTransact<kBlMaxFrame>(BlTransact, port, req, kPageTimeoutMs);
  peer.Join();
  EXPECT_EQ(second.result, ProtoOk);
  EXPECT_EQ(second.reply, WriteStatus(0));
  EXPECT_TRUE(line.Report().LateAnswer);
  EXPECT_FALSE(line.Report().Sent);
  EXPECT_TRUE(pty.receive(200).empty()) << "the page was written a second time";

  // The next page goes out as usual, and its answer is its own.
  const Bytes next = WithCrc8({1, 0x05, 2, 0, 0, 0, 2, 0, 0x11, 0x22});
  peer.Start(next.size(), {{0, WriteStatus(0)}});
  const Exchange third = TimedTransact<kBlMaxFrame>(BlTransact, port, next, kPageTimeoutMs);
  EXPECT_EQ(peer.Join(), next);
  EXPECT_EQ(third.result, ProtoOk);
  EXPECT_FALSE(line.Report().LateAnswer);
}

// A page write whose first copy stays unanswered is written again only after that copy's late
// window; the second copy refused and the first's OK after it: the page is not written.
TEST_F(PtyPortTest, RetriedPageRefusedIsNotWrittenWhateverComesAfter) {
  const Bytes data = {0xAA, 0x55};
  peer.Start(WritePageReq().size(), {});
  std::uint16_t sl, rl;
  EXPECT_EQ(BlWritePage(port, kPageTimeoutMs, 1, 0, 2, data.data(), nullptr, sl, nullptr, rl), ProtoTimeout);
  EXPECT_EQ(peer.Join(), WritePageReq());
  peer.Start(WritePageReq().size(), {{0, WriteStatus(1)}, {150, WriteStatus(0)}}, 10000);
  EXPECT_EQ(BlWritePage(port, kPageTimeoutMs, 1, 0, 2, data.data(), nullptr, sl, nullptr, rl), ProtoFail);
  EXPECT_EQ(peer.Join(), WritePageReq());
}

// A reply waiting in the queue from an identical request nobody awaits any more: late, put
// aside; the request still goes out and takes its own answer.
TEST_F(PtyPortTest, PendingReplyToAnIdenticalRequestIsNotedLate) {
  ASSERT_TRUE(pty.send(ReadRep(1, 0x0600)));
  ASSERT_TRUE(WaitQueued(7));
  peer.Start(8, {{0, ReadRep(1, 0x0700)}});
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), kReplyTimeoutMs);
  EXPECT_EQ(peer.Join(), ReadReq(1));
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, ReadRep(1, 0x0700));
  EXPECT_EQ(line.Report().LateFrames, 1);
  EXPECT_EQ(line.Report().LateCommand, 0x03);
}

// An over-long reply is a babbling line, not a port that went away.
TEST_F(PtyPortTest, OverLongReplyIsNoiseNotALostPort) {
  peer.Start(8, {{0, Bytes(600, 0x55)}});
  const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), kReplyTimeoutMs);
  peer.Join();
  EXPECT_EQ(e.result, ProtoFail);
  EXPECT_NE(line.Report().Trouble, eLineTrouble::PortLost);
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
    const Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), 3000);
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
  EXPECT_EQ(line.Report().LateFrames, 1);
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
  Exchange e = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), 3000);
  peer.Join();
  ASSERT_TRUE(line.HeardAlone(1));
  sProtoSettings.ModbusEofTimeout = 1000;
  peer.Start(8, {{0, ReadRep(1, 0x0600)}});
  e = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), 3000);
  peer.Join();
  ASSERT_EQ(e.result, ProtoOk);
  ASSERT_LT(e.ms, 1000) << "not taken early";
  const std::int64_t after = NowMs();
  peer.Start(8, {{0, ReadRep(1, 0x0600)}});
  e = TimedTransact<kMbMaxFrame>(MbTransact, port, ReadReq(1), 3000);
  peer.Join();
  ASSERT_EQ(e.result, ProtoOk);
  EXPECT_GE(NowMs() - after, 33) << "the next request went out without the rest";
}

}  // namespace
