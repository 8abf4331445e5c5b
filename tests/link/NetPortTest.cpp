// The network port: its names, the telnet codec RFC 2217 runs over (byte for byte), and Open
// against small scripted servers on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "link/ComPortUnit.h"
#include "link/NetPortUnit.h"
#include "testkit/LoopbackServer.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

TEST(NetPortName, ParsesOrRefuses) {
  struct sCase {
    const char* Name;
    bool Ok;
    eNetKind Kind;
    const char* Host;
    std::uint16_t Port;
  };
  // The accepted rows fix the upper port limit, 65535, and the brackets an IPv6 host needs, which
  // are stripped from Host. The refused ones are near misses: port 0, a port past 16 bits, no
  // port, no host, a letter in the number, an IPv6 host with no or half its brackets.
  const sCase cases[] = {
      {"rfc2217://127.0.0.1:4001", true, eNetKind::Rfc2217, "127.0.0.1", 4001},
      {"RFC2217://gw.local:2000", true, eNetKind::Rfc2217, "gw.local", 2000},
      {"tcp://10.0.0.5:502", true, eNetKind::RawTcp, "10.0.0.5", 502},
      {"tcp://[::1]:7000/", true, eNetKind::RawTcp, "::1", 7000},
      {"tcp://host:65535", true, eNetKind::RawTcp, "host", 65535},
      {"tcp://host:0", false, eNetKind::RawTcp, "", 0},
      {"tcp://host:65536", false, eNetKind::RawTcp, "", 0},
      {"tcp://host", false, eNetKind::RawTcp, "", 0},
      {"tcp://:4001", false, eNetKind::RawTcp, "", 0},
      {"tcp://host:40a1", false, eNetKind::RawTcp, "", 0},
      {"tcp://::1:7000", false, eNetKind::RawTcp, "", 0},
      {"rfc2217://[::1:7000", false, eNetKind::RawTcp, "", 0},
      {"ttyUSB0", false, eNetKind::RawTcp, "", 0},
  };
  for (const sCase& c : cases) {
    SCOPED_TRACE(c.Name);
    sNetAddress a;
    ASSERT_EQ(ParseNetPortName(c.Name, a), c.Ok);
    // A refused row ends here, so its Kind, Host and Port are only fillers and are not compared.
    if (!c.Ok) continue;
    EXPECT_EQ(a.Kind, c.Kind);
    EXPECT_EQ(a.Host, c.Host);
    EXPECT_EQ(a.Port, c.Port);
  }
  EXPECT_TRUE(IsNetPortName("Tcp://x:1"));
  EXPECT_FALSE(IsNetPortName("/dev/ttyS0"));
  // A network name has no leading slash, yet must not be put under /dev/ as a plain name such as
  // ttyUSB0 is.
  EXPECT_EQ(CCOMPort::DevicePath("rfc2217://h:1"), "rfc2217://h:1");
}

// Each case: what the server sends after our greeting, what we must answer, which option
// states follow.
TEST(TelnetCodec, AnswersNegotiation) {
  struct sCase {
    const char* What;
    Bytes In, Reply;
    bool ComPort, ComRefused, Binary;
  };
  // In is raw telnet. A DO or WILL that grants what the greeting asked for draws no reply, since
  // answering answers could go round for ever; a new request draws one, either agreement or
  // refusal.
  const sCase cases[] = {
      {"our requests granted: no answers to answers",
       {kTnIac, kTnDo, kTnOptBinary, kTnIac, kTnWill, kTnOptBinary, kTnIac, kTnDo, kTnOptComPort}, {}, true, false, true},
      {"echo and terminal type refused",
       {kTnIac, kTnWill, 1, kTnIac, kTnDo, 24},
       {kTnIac, kTnDont, 1, kTnIac, kTnWont, 24}, false, false, false},
      {"go-ahead suppression taken once, not again",
       {kTnIac, kTnWill, kTnOptSga, kTnIac, kTnWill, kTnOptSga}, {kTnIac, kTnDo, kTnOptSga}, false, false, false},
      {"COM-PORT refused", {kTnIac, kTnDont, kTnOptComPort}, {}, false, true, false},
      {"binary granted then withdrawn: acknowledged",
       {kTnIac, kTnDo, kTnOptBinary, kTnIac, kTnDont, kTnOptBinary}, {kTnIac, kTnWont, kTnOptBinary}, false, false,
       false},
      {"a WONT for something never on: no answer", {kTnIac, kTnWont, 1}, {}, false, false, false},
      {"NOP and GA pass without data", {kTnIac, 241, 'a', kTnIac, 249}, {}, false, false, false},
  };
  for (const sCase& c : cases) {
    SCOPED_TRACE(c.What);
    CTelnetCodec codec;
    // The greeting comes before the rows because they react to it: we offer binary (0) and ask for
    // it, and offer COM-PORT (44). A DO 0 from the server is therefore a grant, not a new request.
    EXPECT_EQ(codec.Greeting(), (Bytes{kTnIac, kTnWill, 0, kTnIac, kTnDo, 0, kTnIac, kTnWill, 44}));
    Bytes data, reply;
    codec.Feed(c.In.data(), c.In.size(), data, reply);
    EXPECT_EQ(reply, c.Reply);
    EXPECT_EQ(codec.ComPortAgreed(), c.ComPort);
    EXPECT_EQ(codec.ComPortRefused(), c.ComRefused);
    EXPECT_EQ(codec.BinaryAgreed(), c.Binary);
    // The row is picked by its label, so the text here and in the table must stay the same. Its
    // 'a' stands between two commands and must come through alone.
    EXPECT_EQ(data, std::string(c.What) == "NOP and GA pass without data" ? Bytes{'a'} : Bytes{});
  }
}

// A server's side: it asks DO COM-PORT and takes its client's WILL; it never offers the option.
TEST(TelnetCodec, ServerSideTakesTheClientsComPort) {
  CTelnetCodec server(true);
  EXPECT_EQ(server.Greeting(), (Bytes{kTnIac, kTnWill, 0, kTnIac, kTnDo, 0, kTnIac, kTnDo, 44}));
  CTelnetCodec client;
  const Bytes hello = client.Greeting();
  Bytes data, reply;
  // The client's WILL 0, DO 0 and WILL 44 meet the server's DO 0, WILL 0 and DO 44 one for one, so
  // a single pass settles both options on this side.
  server.Feed(hello.data(), hello.size(), data, reply);
  EXPECT_TRUE(reply.empty());  // each side's requests answer the other's
  EXPECT_TRUE(server.ComPortAgreed());
  EXPECT_TRUE(server.BinaryAgreed());
  // The same DO 44 that a client takes as a grant must be refused by a server, which does not play
  // the client's part.
  const Bytes offer{kTnIac, kTnDo, kTnOptComPort};
  CTelnetCodec other(true);
  other.Feed(offer.data(), offer.size(), data, reply);
  EXPECT_EQ(reply, (Bytes{kTnIac, kTnWont, kTnOptComPort}));
}

TEST(TelnetCodec, DoublesIacAndBuildsCommands) {
  Bytes out;
  const Bytes frame{0x01, 0xFF, 0x03, 0xFF, 0xFF};
  CTelnetCodec::Escape(frame.data(), frame.size(), out);
  // Five bytes become eight: each of the three 0xFF is doubled, also the two that stand side by
  // side, and 0x01 and 0x03 pass as they are.
  EXPECT_EQ(out, (Bytes{0x01, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 33023 baud is 0x000080FF: the 0xFF of the value doubled inside the subnegotiation.
  EXPECT_EQ(CTelnetCodec::ComCommand(kCpSetBaud, {0x00, 0x00, 0x80, 0xFF}),
            (Bytes{kTnIac, kTnSb, 44, 1, 0x00, 0x00, 0x80, 0xFF, 0xFF, kTnIac, kTnSe}));
  // Parity moves up by one from the port's own code, because RFC 2217 keeps 0 for asking the
  // current value.
  EXPECT_EQ(Rfc2217Parity(0), 1);  // none
  EXPECT_EQ(Rfc2217Parity(2), 3);  // even
  // Stop bits do not follow that shift: code 0, one stop bit, becomes 1, while code 2, two stop
  // bits, stays 2.
  EXPECT_EQ(Rfc2217StopSize(0), 1);
  EXPECT_EQ(Rfc2217StopSize(2), 2);
}

// Data with a doubled IAC, an answer carrying a doubled IAC in its value, a notification and
// more data: cut at every point (and byte by byte) it reads the same.
TEST(TelnetCodec, CommandsRemovedWhereverReadsCut) {
  const Bytes stream{0x01, 0x03, kTnIac, kTnIac, 0x10,
                     kTnIac, kTnSb, 44, 101, 0x00, 0x00, 0x80, kTnIac, kTnIac, kTnIac, kTnSe,
                     0x20, kTnIac, kTnWill, 1,
                     kTnIac, kTnSb, 44, 106, 0x60, kTnIac, kTnSe, 0x30, kTnIac, kTnIac};
  const Bytes wantData{0x01, 0x03, 0xFF, 0x10, 0x20, 0x30, 0xFF};
  const Bytes wantReply{kTnIac, kTnDont, 1};
  // The cuts are rising offsets into stream; whatever is left after the last one goes in with the
  // final Feed. Feed adds to data and reply, so the pieces gather there, and the codec itself must
  // remember a command left half read.
  auto check = [&](const std::vector<std::size_t>& cuts) {
    CTelnetCodec codec;
    Bytes data, reply;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      codec.Feed(stream.data() + from, to - from, data, reply);
      from = to;
    }
    codec.Feed(stream.data() + from, stream.size() - from, data, reply);
    EXPECT_EQ(data, wantData);
    EXPECT_EQ(reply, wantReply);
    const auto answers = codec.TakeAnswers();
    // Guards the indexing below. Inside the lambda it leaves only this check, so the remaining
    // cuts still run.
    ASSERT_EQ(answers.size(), 2u);
    // 101 is the server's form of command 1, set baud rate: RFC 2217 adds 100 to a command in the
    // server's direction. The value comes out with its doubled 0xFF made single.
    EXPECT_EQ(answers[0].Command, 101);
    EXPECT_EQ(answers[0].Value, (Bytes{0x00, 0x00, 0x80, 0xFF}));
    EXPECT_EQ(answers[1].Command, 106);
    EXPECT_EQ(answers[1].Value, (Bytes{0x60}));
  };
  // The stream is 30 bytes long. A cut at 3 parts the first doubled IAC, one at 13 the doubled IAC
  // inside the value, one at 15 the IAC from its SE. Cuts at 0 and 30 also feed an empty piece.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    check({cut});
  }
  std::vector<std::size_t> each;
  for (std::size_t i = 1; i < stream.size(); ++i) each.push_back(i);
  check(each);
}

TEST(TelnetCodec, UnterminatedSubnegotiationDoesNotSwallowTheStream) {
  // IAC SB ... IAC WILL: the subnegotiation is dropped, the WILL is read as one.
  const Bytes in{kTnIac, kTnSb, 44, 101, 1, kTnIac, kTnWill, 1, 0x42};
  CTelnetCodec codec;
  Bytes data, reply;
  codec.Feed(in.data(), in.size(), data, reply);
  EXPECT_EQ(data, (Bytes{0x42}));
  EXPECT_EQ(reply, (Bytes{kTnIac, kTnDont, 1}));
  EXPECT_TRUE(codec.TakeAnswers().empty());
}

// ---- Open against scripted servers -------------------------------------------------------

// Reads what comes until the peer closes, and answers: the option agreed; each SET command
// with answerOf's value.
void Rfc2217Server(int c, const std::function<Bytes(std::uint8_t, const Bytes&)>& answerOf) {
  // One codec serves the whole connection, so a command split over two reads is still put
  // together.
  CTelnetCodec codec(true);
  const Bytes agree = codec.Greeting();
  ::send(c, agree.data(), agree.size(), MSG_NOSIGNAL);
  std::uint8_t buf[512];
  for (;;) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    // Zero is the peer's close and a negative value an error; either ends the script.
    if (n <= 0) return;
    Bytes data, reply;
    codec.Feed(buf, static_cast<std::size_t>(n), data, reply);
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    // On this side the codec hands over the client's commands. Set baud arrives as 1 and goes back
    // as 101, with the value answerOf chooses, which lets a test accept, alter or refuse a
    // setting.
    for (const auto& a : codec.TakeAnswers()) {
      const Bytes out = CTelnetCodec::ComCommand(static_cast<std::uint8_t>(a.Command + kCpServerOffset),
                                                 answerOf(a.Command, a.Value));
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
    if (!data.empty()) {
      // Echo the data back as data, escaped as a server sends it.
      Bytes out;
      CTelnetCodec::Escape(data.data(), data.size(), out);
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
}

TEST(NetPortOpen, SettingsTakenAndDataBothWays) {
  // Giving each value back unchanged is how a server accepts a setting.
  LoopbackServer server([](int c) { Rfc2217Server(c, [](std::uint8_t, const Bytes& v) { return v; }); });
  CCOMPort port;
  ASSERT_EQ(port.Open(server.Url("rfc2217"), 115200, 2, 0, 4096), kComOk);
  EXPECT_TRUE(port.CanSetLink());
  EXPECT_EQ(port.BaudRate(), 115200);
  // The 0xFF bytes make the frame depend on escaping in both directions: six bytes are nine on the
  // wire. Sent bare, FF 00 would be read as the start of a command.
  const Bytes frame{0x01, 0xFF, 0x00, 0xFF, 0xFF, 0x7E};
  ASSERT_EQ(port.Write(frame.data(), static_cast<std::uint32_t>(frame.size())), kComOk);
  Bytes got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Read returns at once with a count of 0 when nothing has come, hence the short sleep; the
  // deadline keeps a lost echo from hanging the test.
  while (got.size() < frame.size() && std::chrono::steady_clock::now() < until) {
    std::uint8_t* p = nullptr;
    std::uint32_t n = 0;
    ASSERT_EQ(port.Read(&p, &n), kComOk);
    got.insert(got.end(), p, p + n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, frame);
  port.Close();
}

TEST(NetPortOpen, RefusedSettingsOrSilentServerFail) {
  struct sCase {
    const char* What;
    std::function<void(int)> Script;
    std::uint16_t Want;
  };
  // Two kinds of failure are told apart: a server that agreed to COM-PORT but answers with another
  // value gives the set-state status, one with which the option was never agreed gives the
  // get-state status.
  const sCase cases[] = {
      // A server that cannot take 250000 baud answers 0 (as Debian's ser2net does).
      {"baud rate answered as 0",
       [](int c) {
         Rfc2217Server(c, [](std::uint8_t cmd, const Bytes& v) { return cmd == kCpSetBaud ? Bytes{0, 0, 0, 0} : v; });
       },
       kComSetStateFailed},
      {"parity answered otherwise",
       [](int c) {
         // No parity is asked for as 1; the 3 that comes back means even, so the answer
         // contradicts the request.
         Rfc2217Server(c, [](std::uint8_t cmd, const Bytes& v) { return cmd == kCpSetParity ? Bytes{3} : v; });
       },
       kComSetStateFailed},
      {"never negotiates",
       [](int c) {
         std::uint8_t buf[64];
         // Reading on without answering keeps the connection open. Returning at once would look
         // like the busy server of the next test instead.
         while (::recv(c, buf, sizeof buf, 0) > 0) {
         }
       },
       kComGetStateFailed},
      {"refuses the COM-PORT option",
       [](int c) {
         const Bytes no{kTnIac, kTnDont, kTnOptComPort};
         ::send(c, no.data(), no.size(), MSG_NOSIGNAL);
         std::uint8_t buf[64];
         while (::recv(c, buf, sizeof buf, 0) > 0) {
         }
       },
       kComGetStateFailed},
  };
  for (const sCase& c : cases) {
    SCOPED_TRACE(c.What);
    LoopbackServer server(c.Script);
    CCOMPort port;
    EXPECT_EQ(port.Open(server.Url("rfc2217"), 250000, 0, 0, 4096), c.Want);
    EXPECT_FALSE(port.IsOpen());
  }
}

// A server serving another client takes the connection and closes it (ser2net writes a line
// of text first): the port is busy, not missing.
TEST(NetPortOpen, ConnectionClosedAtOnceIsABusyPort) {
  LoopbackServer server([](int c) {
    const char text[] = "Port already in use\r\n";
    ::send(c, text, sizeof text - 1, MSG_NOSIGNAL);
  });
  CCOMPort port;
  EXPECT_EQ(port.Open(server.Url("rfc2217"), 9600, 0, 0, 4096), kComOpenFailed);
  // The status word is the same as for a port that is not there; only these two flags tell a
  // caller which of the two it met.
  EXPECT_TRUE(port.OpenBusy());
  EXPECT_FALSE(port.OpenMissing());
  EXPECT_FALSE(port.IsOpen());
}

TEST(NetPortOpen, NothingListeningIsAMissingPort) {
  // A port just freed: nothing listens there.
  std::uint16_t free = 0;
  {
    LoopbackServer server([](int) {});
    free = server.Port();
    ConnectsTo(free);  // lets the server's accept return
  }
  for (const char* scheme : {"rfc2217://", "tcp://"}) {
    CCOMPort port;
    EXPECT_EQ(port.Open(std::string(scheme) + "127.0.0.1:" + std::to_string(free), 9600, 0, 0, 4096), kComOpenFailed);
    EXPECT_TRUE(port.OpenMissing());
    EXPECT_FALSE(port.IsOpen());
  }
  CCOMPort port;
  // The .invalid domain is reserved and never resolves, so this fails at the name lookup, and that
  // too counts as missing.
  EXPECT_EQ(port.Open("tcp://no-such-host.invalid:4001", 9600, 0, 0, 4096), kComOpenFailed);
  EXPECT_TRUE(port.OpenMissing());
}

TEST(NetPortOpen, RawTcpSetsNothingAndSeesTheClose) {
  // Held by pointer so that the test can end the server partway through, while the port object
  // lives on.
  auto server = std::make_unique<LoopbackServer>([](int c) {
    std::uint8_t buf[64];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);  // IAC not special here
  });
  CCOMPort port;
  ASSERT_EQ(port.Open(server->Url("tcp"), 9600, 0, 0, 4096), kComOk);
  // Plain TCP has no way to carry line settings, so Open succeeds without applying the 9600 baud
  // it was given.
  EXPECT_FALSE(port.CanSetLink());
  // Read as telnet, FF 01 would be a command; here both bytes must arrive and return untouched.
  const Bytes frame{0xFF, 0x01};
  ASSERT_EQ(port.Write(frame.data(), 2), kComOk);
  Bytes got;
  std::uint16_t rc = kComOk;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs on past the echo until Read reports the close. Data that came before the close must still
  // be delivered first, which the comparison of got checks.
  while (rc == kComOk && std::chrono::steady_clock::now() < until) {
    std::uint8_t* p = nullptr;
    std::uint32_t n = 0;
    rc = port.Read(&p, &n);
    got.insert(got.end(), p, p + n);
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, frame);
  // The server closed after its answer: a read failure, and the port gone (nothing listens).
  EXPECT_EQ(rc, kComReadFailed);
  // The listener must be gone before StillThere is asked, since that call tries to open the port
  // again under its name.
  server.reset();
  EXPECT_FALSE(port.StillThere(100));
  EXPECT_FALSE(port.IsOpen());
}
}  // namespace
