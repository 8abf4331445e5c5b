// The exchange rules both device protocols share (where a reply ends, how much of it is
// taken, a line that goes away), held once over a small description of each protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include "testkit/PtyPortFixture.h"
#include "proto/BootloaderProtoUnit.h"
#include "proto/ModbusUnit.h"

namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;

using TransactFn = sExchangeOutcome (*)(CLineContext&, CCOMPort&, std::uint32_t, const std::uint8_t*, std::uint16_t,
                                        std::uint8_t*, std::uint16_t&);
// A request that gives one value back, with the frame copies when asked for.
using ValueCallFn = sExchangeOutcome (*)(CLineContext&, CCOMPort&, std::uint32_t, std::uint16_t& value,
                                         sFrameCopy* copy);

struct Protocol {
  const char* name;
  TransactFn transact;
  std::uint16_t limit;                                 // bytes one exchange collects at most
  std::atomic<std::int32_t> sProtoSettingsRec::*eof;  // its end-of-frame setting
  ValueCallFn call;                                    // asks address 1 for the value
  Bytes request, reply;                                // the call's frames
  std::uint16_t value;                                 // and what the reply says
  Bytes (*stream)(const std::vector<std::size_t>&);    // each chunk boundary ends a good frame
  std::size_t longReply;                               // a reply well past any short timeout
  std::vector<std::size_t> exactChunks;                // chunks that add up to the limit
  std::size_t talkChunk;                               // chunk of a device that keeps talking
};

// A stream in which every prefix that ends at a chunk boundary is a frame with a good CRC,
// so whatever a cut-off collection holds can be judged.
Bytes Crc16Stream(const std::vector<std::size_t>& chunks) {
  Bytes s;
  for (std::size_t c : chunks) {
    // It starts as a reply of address 1 to the read: only its own reply is collected.
    for (std::size_t i = 0; i + 2 < c; ++i)
      s.push_back(s.size() == 0 ? 0x01 : s.size() == 1 ? 0x03 : static_cast<std::uint8_t>(s.size() * 13 + 1));
    const std::uint16_t crc = RefCrc16(s.data(), s.size());
    s.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    s.push_back(static_cast<std::uint8_t>(crc >> 8));
  }
  return s;
}

Bytes Crc8Stream(const std::vector<std::size_t>& chunks) {
  Bytes s;
  for (std::size_t c : chunks) {
    // It starts as the page-size reply of address 1: only its own reply is collected.
    for (std::size_t i = 0; i + 1 < c; ++i)
      s.push_back(s.size() == 0 ? 0x01 : s.size() == 1 ? 0x04 : static_cast<std::uint8_t>(s.size() * 29 + 5));
    s.push_back(RefCrc8(s.data(), s.size()));
  }
  return s;
}

const Protocol kModbus{
    "modbus",
    MbTransact,
    kMbMaxFrame,
    &sProtoSettingsRec::ModbusEofTimeout,
    [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t& v, sFrameCopy* copy) {
      return MbReadHoldingRegs(l, p, t, 1, 0, 1, &v, copy);
    },
    WithCrc16({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}),
    WithCrc16({0x01, 0x03, 0x02, 0x06, 0x00}),
    0x0600,
    Crc16Stream,
    118,
    {50, 50, 50, 50, 50, 6},
    50,
};

const Protocol kBootloader{
    "bootloader",
    BlTransact,
    kBlMaxFrame,
    &sProtoSettingsRec::BootloaderEofTimeout,
    [](CLineContext& l, CCOMPort& p, std::uint32_t t, std::uint16_t& v, sFrameCopy* copy) {
      return BlGetPageSize(l, p, t, 1, v, copy);
    },
    {0x01, 0x04, 0xB1},
    {0x01, 0x04, 0x00, 0x04, 0xA1},
    1024,
    Crc8Stream,
    120,
    std::vector<std::size_t>(16, 512),
    512,
};

const auto kProtocols = ::testing::Values(&kModbus, &kBootloader);

struct ValueCall {
  eProtoResult result = ProtoOk;
  std::uint16_t value = kUntouched;
  Bytes recv;
  std::uint16_t recvLen = kUntouched;
};

class TransactTest : public PtyPortTest {
protected:
  void UseProtocol(const Protocol* p) {
    proto_ = p;
    sProtoSettings.*(p->eof) = kEofMs;
  }
  void SetEof(int ms) { sProtoSettings.*(proto_->eof) = ms; }
  Exchange Transact(std::uint32_t timeout = kReplyTimeoutMs) {
    std::vector<std::uint8_t> reply(proto_->limit + 16u, 0xA5);
    std::uint16_t len = kUntouched;
    const std::int64_t t0 = NowMs();
    const sExchangeOutcome out = proto_->transact(line, port, timeout, proto_->request.data(),
                                                  static_cast<std::uint16_t>(proto_->request.size()), reply.data(), len);
    const std::int64_t ms = NowMs() - t0;
    EXPECT_LE(len, proto_->limit);
    EXPECT_EQ(reply[proto_->limit], 0xA5) << "written past the limit";
    return {out.Result, Bytes(reply.begin(), reply.begin() + std::min(len, proto_->limit)), ms, out.Report};
  }
  ValueCall Call() {
    ValueCall c;
    sFrameCopy copy{Bytes(3, 0xEE), Bytes(3, 0xEE)};  // must be overwritten
    c.result = proto_->call(line, port, kReplyTimeoutMs, c.value, &copy).Result;
    c.recv = copy.Received;
    c.recvLen = static_cast<std::uint16_t>(copy.Received.size());
    return c;
  }
  const Protocol* proto_ = nullptr;
};

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<const Protocol*, Case>>& info) {
  return std::string(std::get<0>(info.param)->name) + "_" + std::get<1>(info.param).name;
}

// ---- where a reply ends -----------------------------------------------------------------

struct PiecesCase {
  const char* name;
  friend void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }
  std::size_t chunk;     // the reply in pieces of this many bytes ...
  int gapMs;             // ... this far apart ...
  int firstGapMs;        // ... the first this long after the request
  int eofMs;             // end-of-frame setting
  bool lateGarbage;      // two bytes more, long after the reply
  std::size_t collected; // bytes taken; 0: the whole reply
};

class Pieces : public TransactTest, public ::testing::WithParamInterface<std::tuple<const Protocol*, PiecesCase>> {};

// Short gaps belong to one frame; a gap past the end-of-frame silence ends it, and what came
// before is judged alone. Short gaps are tried under a long setting and long gaps under a
// short one, so a thread held up by a busy machine cannot move a frame's end.
TEST_P(Pieces, SilenceDecidesWhereTheFrameEnds) {
  const auto& [p, c] = GetParam();
  UseProtocol(p);
  SetEof(c.eofMs);
  PeerScript script = Chunked(p->reply, c.chunk, c.gapMs, c.firstGapMs);
  if (c.lateGarbage) script.push_back({kLongGapMs, {0x55, 0x66}});
  peer.Start(p->request.size(), script);
  const ValueCall call = Call();
  const std::size_t collected = c.collected ? c.collected : p->reply.size();
  const bool whole = collected == p->reply.size();
  EXPECT_EQ(call.result, whole ? ProtoOk : ProtoFail);
  ASSERT_EQ(call.recvLen, collected);
  EXPECT_EQ(call.recv, Bytes(p->reply.begin(), p->reply.begin() + static_cast<long>(collected)));
  EXPECT_EQ(call.value, whole ? p->value : kUntouched);
  EXPECT_EQ(peer.Join(), p->request);
}

INSTANTIATE_TEST_SUITE_P(
    Transact, Pieces,
    ::testing::Combine(kProtocols,
                       ::testing::Values(PiecesCase{"byte_by_byte_short_gaps", 1, kShortGapMs, 0, kJoinEofMs, false, 0},
                                         PiecesCase{"two_pieces_short_gap", 4, kShortGapMs, 0, kJoinEofMs, false, 0},
                                         PiecesCase{"late_start_then_short_gaps", 2, kShortGapMs, 200, kJoinEofMs,
                                                    false, 0},
                                         PiecesCase{"frame_then_late_garbage", 64, 0, 0, kEofMs, true, 0},
                                         PiecesCase{"frame_cut_by_long_gap", 3, kLongGapMs, 0, kEofMs, false, 3})),
    CaseName<PiecesCase>);

struct EofCase {
  const char* name;
  friend void PrintTo(const EofCase& c, std::ostream* os) { *os << c.name; }
  int eofMs;
  eProtoResult result;
};

class EofSetting : public TransactTest, public ::testing::WithParamInterface<std::tuple<const Protocol*, EofCase>> {};

// The same pause splits the frame or not, depending on the setting at call time.
TEST_P(EofSetting, IsReadAtEachExchange) {
  const auto& [p, c] = GetParam();
  UseProtocol(p);
  SetEof(c.eofMs);
  peer.Start(p->request.size(), Chunked(p->reply, 3, kLongGapMs));
  EXPECT_EQ(Call().result, c.result);
}

INSTANTIATE_TEST_SUITE_P(Transact, EofSetting,
                         ::testing::Combine(kProtocols,
                                            ::testing::Values(EofCase{"short_setting_splits", kEofMs, ProtoFail},
                                                              EofCase{"long_setting_joins",
                                                                      kLongGapMs + 2 * kStallMs, ProtoOk})),
                         CaseName<EofCase>);

class LongReply : public TransactTest, public ::testing::WithParamInterface<const Protocol*> {};

// Once the first byte is in, only silence counts: a reply that starts inside the timeout and
// goes on well past it is heard out to its end.
TEST_P(LongReply, IsHeardOutPastTheTimeout) {
  const Protocol* p = GetParam();
  UseProtocol(p);
  SetEof(kJoinEofMs);
  const Bytes stream = p->stream({p->longReply});
  // 100 ms late, then 40 pieces 25 ms apart: a second, where the timeout is 600 ms.
  peer.Start(p->request.size(), Chunked(stream, 3, 25, 100));
  const Exchange e = Transact(100 + 2 * kStallMs);
  EXPECT_EQ(e.result, ProtoOk);
  EXPECT_EQ(e.reply, stream);
  EXPECT_TRUE(peer.Done());
}

INSTANTIATE_TEST_SUITE_P(Transact, LongReply, kProtocols,
                         [](const auto& info) { return std::string(info.param->name); });

// ---- how much is taken -------------------------------------------------------------------

class Limit : public TransactTest, public ::testing::WithParamInterface<std::tuple<const Protocol*, bool>> {};

// A device that stops at the limit is taken whole; one that keeps talking is cut at a chunk
// boundary at or below the limit, while it still talks.
TEST_P(Limit, CollectsAtMostTheLimit) {
  const auto& [p, exact] = GetParam();
  UseProtocol(p);
  SetEof(kJoinEofMs);  // the stream must not break up on a slow peer
  const std::vector<std::size_t> chunks = exact ? p->exactChunks : std::vector<std::size_t>(40, p->talkChunk);
  const Bytes stream = p->stream(chunks);
  peer.Start(p->request.size(), ChunkedBy(stream, chunks, 25));
  const Exchange e = Transact();
  if (exact) {
    EXPECT_EQ(e.reply.size(), p->limit);
  } else {
    EXPECT_FALSE(peer.Done()) << "collection went on while the device kept talking";
    EXPECT_LE(e.reply.size(), p->limit);
    EXPECT_GT(e.reply.size(), 0u);
    EXPECT_EQ(e.reply.size() % p->talkChunk, 0u) << "a chunk was taken in part";
  }
  EXPECT_EQ(e.reply, Bytes(stream.begin(), stream.begin() + static_cast<long>(e.reply.size())));
  EXPECT_EQ(e.result, ProtoOk) << "what was collected is a good frame";
}

INSTANTIATE_TEST_SUITE_P(Transact, Limit, ::testing::Combine(kProtocols, ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)->name) +
                                  (std::get<1>(info.param) ? "_exactly_the_limit" : "_keeps_talking");
                         });

// ---- a line that goes away ---------------------------------------------------------------

struct HangUp {
  const char* name;
  friend void PrintTo(const HangUp& c, std::ostream* os) { *os << c.name; }
  enum { Nothing, GoodFrame, StrayByte } sent;
  eProtoResult result;
};

class LineGone : public TransactTest, public ::testing::WithParamInterface<std::tuple<const Protocol*, HangUp>> {};

// A failure, never a timeout: the attempt rule would retry a timeout through every fallback
// on an unplugged adapter. What came before the hang-up is judged as it stands.
TEST_P(LineGone, IsJudgedOnWhatCameBefore) {
  const auto& [p, c] = GetParam();
  UseProtocol(p);
  const Bytes sent = c.sent == HangUp::GoodFrame ? p->reply : c.sent == HangUp::StrayByte ? Bytes{0x01} : Bytes{};
  PeerScript script;
  if (!sent.empty()) script.push_back({0, sent});
  // A long end-of-frame silence: the hang-up comes while the client still listens.
  SetEof(2000);
  peer.Start(p->request.size(), script, 5000, true);
  const Exchange e = Transact(5000);
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.reply, sent);
  EXPECT_LT(e.ms, 1500) << "waited out the silence or the timeout instead of seeing the hang-up";
}

INSTANTIATE_TEST_SUITE_P(Transact, LineGone,
                         ::testing::Combine(kProtocols,
                                            ::testing::Values(HangUp{"nothing_received", HangUp::Nothing, ProtoFail},
                                                              HangUp{"good_frame", HangUp::GoodFrame, ProtoOk},
                                                              HangUp{"stray_byte", HangUp::StrayByte, ProtoFail})),
                         CaseName<HangUp>);

// ---- copies not asked for ----------------------------------------------------------------

class NoCopies : public TransactTest, public ::testing::WithParamInterface<const Protocol*> {};

TEST_P(NoCopies, TheCallWorksWithoutThem) {
  const Protocol* p = GetParam();
  UseProtocol(p);
  peer.Start(p->request.size(), {{0, p->reply}});
  std::uint16_t value = kUntouched;
  EXPECT_EQ(p->call(line, port, kReplyTimeoutMs, value, nullptr).Result, ProtoOk);
  EXPECT_EQ(value, p->value);
  EXPECT_EQ(peer.Join(), p->request);
}

INSTANTIATE_TEST_SUITE_P(Transact, NoCopies, kProtocols,
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
