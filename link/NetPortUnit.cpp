// The network port: its name, the telnet codec RFC 2217 runs over, and the port itself over
// the platform's sockets (NetSocket.h).
#include "link/NetPortUnit.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "link/ComPortUnit.h"
#include "link/NetSocket.h"

namespace {
// Makes a network connection behave like a serial port: it parses the port name, runs the telnet
// layer and moves bytes over one socket. Received bytes enter through Pump, which for RFC 2217 has
// the codec split them into data for pending_, replies sent back at once, and COM-PORT answers
// that wait for SetLink. Read, Purge and WaitReadable then work from pending_, while outgoing
// bytes pass through SendRaw. A socket error sets failed_, which stays set until Close, so Open or
// StillThere has to succeed before traffic can go on.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kRfc2217Scheme = "rfc2217://";
constexpr const char* kTcpScheme = "tcp://";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A garbage stream cannot grow what is kept of it without bound.
constexpr std::size_t kMaxSubnegotiation = 64;

using Clock = std::chrono::steady_clock;

// Rounded up by one, so that 0 means only that the deadline has passed: 0.4 ms left gives 1, not
// 0. The callers' loops take 0 as their signal to stop.
std::uint32_t MsLeft(Clock::time_point until) {
  const auto now = Clock::now();
  if (now >= until) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
}
}  // namespace

bool IsNetPortName(const std::string& name) {
  const std::string l = Lower(name);
  return StartsWith(l, kRfc2217Scheme) || StartsWith(l, kTcpScheme);
}

// The scheme is matched on a lower-case copy, but the rest is cut from the name as given, so the
// host keeps its case. Kind may already be written when false is returned; Open parses into a
// local, so a bad name leaves addr_ alone.
bool ParseNetPortName(const std::string& name, sNetAddress& out) {
  const std::string l = Lower(name);
  std::string rest;
  if (StartsWith(l, kRfc2217Scheme)) {
    out.Kind = eNetKind::Rfc2217;
    rest = name.substr(std::char_traits<char>::length(kRfc2217Scheme));
  } else if (StartsWith(l, kTcpScheme)) {
    out.Kind = eNetKind::RawTcp;
    rest = name.substr(std::char_traits<char>::length(kTcpScheme));
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();  // "tcp://host:port/" as browsers write it
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    // For "[::1]:4000" the bracket closes at 4, the colon must be at 5 and the port starts at 6.
    // The size test comes before the look at close + 1.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // an IPv6 address needs its brackets
  }
  // Five digits at most keep strtol below 100000, so it cannot overflow; 65536 to 99999 are turned
  // away by the range test further down.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  // Digits only, since strtol by itself would also take leading spaces and a sign, such as "+80".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '@') return false;
  const long n = std::strtol(port.c_str(), nullptr, 10);
  if (n < 1 || n > 65535) return false;
  out.Host = host;
  out.Port = static_cast<std::uint16_t>(n);
  return true;
}

// ---- the telnet codec ---------------------------------------------------------------------

std::vector<std::uint8_t> CTelnetCodec::Greeting() {
  // Noted as asked before the bytes go out, so Negotiate takes the peer's DO or WILL as the answer
  // and does not reply to it.
  askedWill_[kTnOptBinary] = askedDo_[kTnOptBinary] = true;
  if (server_) {
    askedDo_[kTnOptComPort] = true;
    return {kTnIac, kTnWill, kTnOptBinary, kTnIac, kTnDo, kTnOptBinary, kTnIac, kTnDo, kTnOptComPort};
  }
  askedWill_[kTnOptComPort] = true;
  return {kTnIac, kTnWill, kTnOptBinary, kTnIac, kTnDo, kTnOptBinary, kTnIac, kTnWill, kTnOptComPort};
}

// Replies only when an option changes state, which is what ends the exchange. After our WILL 44 a
// DO 44 sets local_ and clears askedWill_ without a reply; an unasked DO 0 is answered with WILL
// 0; a repeated DO finds local_ set and is ignored.
void CTelnetCodec::Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply) {
  auto send = [&reply, option](std::uint8_t v) { reply.insert(reply.end(), {kTnIac, v, option}); };
  // What we take on each side: binary both ways (and the harmless go-ahead suppression); the
  // COM-PORT option on the client's side. Never echo.
  const bool both = option == kTnOptBinary || option == kTnOptSga;
  // The COM-PORT option runs one way: the client WILL and the server DO. Asked for in the other
  // direction, it is refused like an unknown option.
  const bool weMay = both || (!server_ && option == kTnOptComPort);
  const bool theyMay = both || (server_ && option == kTnOptComPort);
  switch (verb) {
    case kTnWill:
      if (remote_[option]) break;
      if (option == kTnOptComPort && server_) comPortRefused_ = false;
      if (!theyMay) {
        send(kTnDont);
        break;
      }
      remote_[option] = true;
      if (askedDo_[option])
        askedDo_[option] = false;
      else
        send(kTnDo);
      break;
    case kTnWont:
      // Noted before the test of remote_, because a refusal of our own request arrives while the
      // option is still off, and that needs no reply.
      if (option == kTnOptComPort && server_) comPortRefused_ = true;
      askedDo_[option] = false;
      if (!remote_[option]) break;
      remote_[option] = false;
      send(kTnDont);
      break;
    case kTnDo:
      if (local_[option]) break;
      if (option == kTnOptComPort && !server_) comPortRefused_ = false;
      if (!weMay) {
        send(kTnWont);
        break;
      }
      local_[option] = true;
      if (askedWill_[option])
        askedWill_[option] = false;
      else
        send(kTnWill);
      break;
    case kTnDont:
      // On the client this is what lets Connect give up at once instead of waiting out its time.
      if (option == kTnOptComPort && !server_) comPortRefused_ = true;
      askedWill_[option] = false;
      if (!local_[option]) break;
      local_[option] = false;
      send(kTnWont);
      break;
    default: break;
  }
}

// Needs the option and a command byte; the value may be empty. With 44 101 0 0 37 128 in sb_,
// Command is 101 and Value holds 0 0 37 128, which is 9600. An overflowed one is dropped whole, as
// a cut value could pass for another answer.
void CTelnetCodec::SubnegotiationDone() {
  if (!sbOverflow_ && sb_.size() >= 2 && sb_[0] == kTnOptComPort) {
    if (answers_.size() >= CTelnetCodec::kMaxAnswers) answers_.erase(answers_.begin());
    answers_.push_back(sComAnswer{sb_[1], std::vector<std::uint8_t>(sb_.begin() + 2, sb_.end())});
  }
  sb_.clear();
  sbOverflow_ = false;
}

// The state, the verb and the partial subnegotiation are members, so a sequence may be split
// across calls. If one read ends in 255 and the next starts with 255, the result is a single data
// byte 255. Both output vectors are appended to, not cleared.
void CTelnetCodec::Feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data,
                        std::vector<std::uint8_t>& reply) {
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = in[i];
    bool again = false;  // the byte is read once more, in the state it led to
    switch (state_) {
      case eState::Data:
        if (b == kTnIac)
          state_ = eState::Iac;
        else
          data.push_back(b);
        break;
      case eState::Iac:
        if (b == kTnIac) {
          data.push_back(b);
          state_ = eState::Data;
        } else if (b >= kTnWill && b <= kTnDont) {
          // The four verbs are 251 to 254 without a gap, so a range test finds them. The option
          // byte may come with the next read, hence verb_.
          verb_ = b;
          state_ = eState::Verb;
        } else if (b == kTnSb) {
          sb_.clear();
          sbOverflow_ = false;
          state_ = eState::Sb;
        } else {
          state_ = eState::Data;  // NOP, GA, a stray SE ...: nothing for us
        }
        break;
      case eState::Verb:
        Negotiate(verb_, b, reply);
        state_ = eState::Data;
        break;
      case eState::Sb:
        if (b == kTnIac) {
          state_ = eState::SbIac;
        } else if (sb_.size() < kMaxSubnegotiation) {
          sb_.push_back(b);
        } else {
          // The state stays Sb, so the excess is swallowed up to IAC SE and does not leak into the
          // data.
          sbOverflow_ = true;
        }
        break;
      case eState::SbIac:
        if (b == kTnIac) {
          if (sb_.size() < kMaxSubnegotiation)
            sb_.push_back(b);
          else
            sbOverflow_ = true;
          state_ = eState::Sb;
        } else if (b == kTnSe) {
          SubnegotiationDone();
          state_ = eState::Data;
        } else {
          // An unterminated subnegotiation: dropped, and the byte read as a command after IAC.
          sb_.clear();
          sbOverflow_ = false;
          state_ = eState::Iac;
          again = true;
        }
        break;
    }
    // A byte is repeated at most once: SbIac hands it to Iac, and Iac consumes whatever it gets.
    if (!again) ++i;
  }
}

// The swap leaves answers_ empty, so each answer is handed out once. SetLink also uses this to
// throw away stale ones.
std::vector<CTelnetCodec::sComAnswer> CTelnetCodec::TakeAnswers() {
  std::vector<sComAnswer> out;
  out.swap(answers_);
  return out;
}

// 1 255 2 becomes 1 255 255 2. Appends to out, which ComCommand relies on to build its frame piece
// by piece.
void CTelnetCodec::Escape(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + n + 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(in[i]);
    if (in[i] == kTnIac) out.push_back(kTnIac);
  }
}

// Only the command and the value are escaped; the framing IACs must stay single. Command 1 with
// 9600 gives 255 250 44 1 0 0 37 128 255 240.
std::vector<std::uint8_t> CTelnetCodec::ComCommand(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> out{kTnIac, kTnSb, kTnOptComPort};
  Escape(&command, 1, out);
  Escape(value.data(), value.size(), out);
  out.insert(out.end(), {kTnIac, kTnSe});
  return out;
}

// Shifts 0..4 to 1..5; Open lets no parity above 4 through.
std::uint8_t Rfc2217Parity(std::uint8_t parity) { return static_cast<std::uint8_t>(parity + 1); }
std::uint8_t Rfc2217StopSize(std::uint8_t stopBits) { return stopBits == 2 ? 2 : 1; }

// ---- the port ------------------------------------------------------------------------------

CNetPort::~CNetPort() { Close(); }

// Stays true after a failure, as the socket is kept until Close. StillThere tells whether the
// connection really lives.
bool CNetPort::IsOpen() const { return sock_ >= 0; }

// Keeps the name, the address, the link settings and failure_: StillThere reopens with them, and
// Failure can be read after a failed Open. The codec starts afresh because agreed options belong
// to one connection. A pointer handed out by Read is no longer valid.
void CNetPort::Close() {
  if (sock_ >= 0) NetClose(sock_);
  sock_ = -1;
  failed_ = false;
  codec_ = CTelnetCodec();
  pending_.clear();
  rx_.clear();
}

// The time limit is worked out from the byte count and baud_, so baud_ has to be set before
// Connect sends anything. A failed send may have gone out in part, which cannot be taken up again,
// so the whole connection counts as failed. An empty vector succeeds, as when Pump has no reply to
// send.
bool CNetPort::SendRaw(const std::vector<std::uint8_t>& bytes) {
  if (sock_ < 0 || failed_) return false;
  if (bytes.empty()) return true;
  if (!NetSendAll(sock_, bytes.data(), bytes.size(), static_cast<std::uint32_t>(DrainWaitMs(
                                                          static_cast<std::uint32_t>(bytes.size()), baud_)))) {
    failed_ = true;
    return false;
  }
  return true;
}

// True means the connection is up, not that anything arrived: a wait that runs out is true as
// well, so callers watch their own deadline. With waitMs 0 it only takes what is already there.
bool CNetPort::Pump(std::uint32_t waitMs) {
  if (sock_ < 0 || failed_) return false;
  if (waitMs > 0 && !NetWaitReadable(sock_, waitMs)) return true;
  std::uint8_t buf[4096];
  for (;;) {
    const long n = NetRecv(sock_, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      // Bytes taken in before the failure stay in pending_, and Read still hands them out.
      failed_ = true;
      return false;
    }
    if (addr_.Kind == eNetKind::Rfc2217) {
      reply_.clear();
      codec_.Feed(buf, static_cast<std::size_t>(n), pending_, reply_);
      if (!SendRaw(reply_)) return false;
    } else {
      pending_.insert(pending_.end(), buf, buf + n);
    }
    // A read that did not fill the buffer has emptied the socket for now; a full 4096 bytes may
    // have more behind it.
    if (static_cast<std::size_t>(n) < sizeof buf) return true;
  }
}

// The clock starts before the TCP connect, so time spent there is taken from the telnet
// negotiation. On a failure after the connect the socket is left open, and Open closes it.
std::uint16_t CNetPort::Connect(std::uint32_t negotiateMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(negotiateMs);
  const sNetConnectResult c = NetConnect(addr_.Host, addr_.Port, negotiateMs);
  if (c.How != eNetConnect::Ok) {
    failure_.Error = c.Error;
    // A timeout or another error is not Missing; it shows only in Error.
    failure_.Missing = c.How == eNetConnect::Refused || c.How == eNetConnect::UnknownHost;
    return kComOpenFailed;
  }
  sock_ = c.Sock;
  if (addr_.Kind == eNetKind::RawTcp) return kComOk;
  if (!SendRaw(codec_.Greeting())) return kComOpenFailed;
  while (!codec_.ComPortAgreed()) {
    if (codec_.ComPortRefused()) return kComGetStateFailed;  // no RFC 2217 server
    const std::uint32_t left = MsLeft(until);
    if (left == 0) return kComGetStateFailed;
    if (!Pump(left)) {
      // Taken and closed at once: the server serves someone else.
      failure_.Busy = true;
      return kComOpenFailed;
    }
  }
  return kComOk;
}

// Sends all four settings in one go, then matches the answers by command + 100 in whatever order
// they come. Success needs each answer to repeat the value asked for; another value means that the
// server did not take ours.
std::uint16_t CNetPort::SetLink(std::uint32_t negotiateMs) {
  const auto until = Clock::now() + std::chrono::milliseconds(negotiateMs);
  if (!Pump(0)) return kComSetStateFailed;
  codec_.TakeAnswers();  // whatever came before is not an answer to these
  // Most significant byte first: 115200 goes out as 0 1 194 0.
  const std::uint32_t b = static_cast<std::uint32_t>(baud_);
  const std::vector<std::uint8_t> baud{static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
                                       static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
  struct sAsk {
    std::uint8_t Command;
    std::vector<std::uint8_t> Value;
    bool Answered = false;
  };
  sAsk asks[] = {{kCpSetBaud, baud},
                 {kCpSetDataSize, {8}},
                 {kCpSetParity, {Rfc2217Parity(parity_)}},
                 {kCpSetStopSize, {Rfc2217StopSize(stopBits_)}}};
  std::vector<std::uint8_t> out;
  for (const sAsk& a : asks) {
    const std::vector<std::uint8_t> c = CTelnetCodec::ComCommand(a.Command, a.Value);
    out.insert(out.end(), c.begin(), c.end());
  }
  if (!SendRaw(out)) return kComSetStateFailed;
  bool refused = false;
  for (;;) {
    for (const CTelnetCodec::sComAnswer& ans : codec_.TakeAnswers())
      for (sAsk& a : asks)
        if (ans.Command == a.Command + kCpServerOffset && !a.Answered) {
          // The first answer to a setting counts; a repeated one is ignored.
          a.Answered = true;
          if (ans.Value != a.Value) refused = true;
        }
    if (std::all_of(std::begin(asks), std::end(asks), [](const sAsk& a) { return a.Answered; }))
      return refused ? kComSetStateFailed : kComOk;
    // Looked at only after the answers, so those that arrived during the last wait still count.
    const std::uint32_t left = MsLeft(until);
    if (left == 0 || !Pump(left)) return kComSetStateFailed;
  }
}

std::uint16_t CNetPort::Open(const std::string& name, std::int32_t baudRate, std::uint8_t parity,
                             std::uint8_t stopBits, std::int32_t queueSize, std::uint32_t negotiateMs) {
  // Cleared first, so Failure speaks of this call alone. Each error return below leaves the port
  // closed.
  failure_ = sNetOpenFailure{};
  sNetAddress addr;
  if (!ParseNetPortName(name, addr)) {
    Close();
    failure_.Missing = true;
    return kComOpenFailed;
  }
  // The same server still connected: only the link settings change (a reconnect would lose
  // the server to another client in between).
  const bool keep = sock_ >= 0 && !failed_ && name == name_;
  // keep has to be worked out before name_ is overwritten, since it compares the two.
  if (!keep) Close();
  name_ = name;
  addr_ = addr;
  constexpr std::int32_t kMaxQueueSize = 16 * 1024 * 1024;
  // Read hands out at most queueSize_ bytes at a time, so a size of 0 would never deliver
  // anything.
  if (queueSize <= 0 || queueSize > kMaxQueueSize) {
    Close();
    return kComQueueFailed;
  }
  if (baudRate <= 0 || parity > 4 || !(stopBits == 0 || stopBits == 2)) {
    Close();
    return kComSetStateFailed;
  }
  baud_ = baudRate;
  parity_ = parity;
  stopBits_ = stopBits;
  queueSize_ = queueSize;
  std::uint16_t rc = kComOk;
  if (!keep) {
    // A server still busy with the connection just closed (ours, from the job before) turns a
    // new one away for a moment: tried again while the time lasts, busy if it never takes us.
    const auto until = Clock::now() + std::chrono::milliseconds(negotiateMs);
    bool busy = false;
    for (;;) {
      // At least 50 ms, so a nearly spent limit still allows a real attempt. The loop stops below
      // 100 ms, as the 50 ms sleep would leave too little.
      rc = Connect(std::max<std::uint32_t>(MsLeft(until), 50));
      // Remembered across attempts, because failure_ is reset before each retry: busy first and
      // refused later is still reported as busy.
      busy = busy || failure_.Busy;
      if (rc == kComOk || !failure_.Busy || MsLeft(until) < 100) break;
      Close();
      failure_ = sNetOpenFailure{};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (rc != kComOk && busy) {
      failure_.Busy = true;
      failure_.Missing = false;
      rc = kComOpenFailed;
    }
  }
  // Runs for a kept connection too, which is how new settings reach the same server.
  if (rc == kComOk && addr_.Kind == eNetKind::Rfc2217) rc = SetLink(negotiateMs);
  if (rc != kComOk) {
    Close();
    return rc;
  }
  // As a local port's queues are emptied at open.
  Pump(0);
  pending_.clear();
  return kComOk;
}

// The sleep counts 11 bits per byte: 8 bytes at 9600 baud take 9166 microseconds. It uses count,
// not the escaped size, because doubled IACs do not reach the serial line. The product is formed
// in 64 bits; 32 would overflow from 391 bytes on.
std::uint16_t CNetPort::Write(const std::uint8_t* data, std::uint32_t count) {
  if (sock_ < 0 || failed_) return kComWriteFailed;
  std::vector<std::uint8_t> out;
  if (addr_.Kind == eNetKind::RawTcp)
    out.assign(data, data + count);
  else
    CTelnetCodec::Escape(data, count, out);
  if (!SendRaw(out)) return kComWriteFailed;
  // As a local port, back once the bytes are on the line (the server sends them at the baud
  // rate): the reply timeout counts from the request's end there, not from the handing over.
  if (baud_ > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(std::uint64_t{count} * 11u * 1000000u /
                                                          static_cast<std::uint64_t>(baud_)));
  return kComOk;
}

// The bytes belong to rx_, so the pointer holds only until the next Read or Close.
std::uint16_t CNetPort::Read(std::uint8_t** data, std::uint32_t* count) {
  *count = 0;
  if (sock_ < 0) return kComReadFailed;
  Pump(0);
  rx_.clear();
  // Failure is reported only once pending_ is empty, so the last bytes before a lost connection
  // are not lost with it.
  if (pending_.empty()) {
    *data = rx_.data();
    return failed_ ? kComReadFailed : kComOk;
  }
  // At most a queue's worth at a time, as a local port hands it over.
  const std::size_t take = std::min(pending_.size(), static_cast<std::size_t>(queueSize_));
  // With 5000 bytes pending and a queue of 4096, this call gives 4096 and the next one 904.
  rx_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
  *data = rx_.data();
  *count = static_cast<std::uint32_t>(take);
  return kComOk;
}

void CNetPort::Purge() {
  if (sock_ < 0) return;
  // Read in before clearing, so that late data is dropped while telnet commands among it still
  // reach the codec.
  Pump(0);
  pending_.clear();
  // The server's buffers too: its receive side may hold a late answer.
  if (addr_.Kind == eNetKind::Rfc2217) SendRaw(CTelnetCodec::ComCommand(kCpPurgeData, {3}));
}

bool CNetPort::WaitReadable(std::uint32_t ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // pending_ is tested before the socket, since bytes already pumped no longer make the socket
    // readable. A failed or closed port gives true, so that the caller goes on to Read and gets
    // the error there.
    if (!pending_.empty() || failed_ || sock_ < 0) return true;
    const std::uint32_t left = MsLeft(until);
    if (left == 0) return false;
    if (!NetWaitReadable(sock_, left)) return false;
    Pump(0);  // may have been telnet commands only: then wait on
  }
}

// True may also mean a new connection, with whatever was pending gone. Even a grace of 0 gives one
// attempt of at least 50 ms. A port that is not open is not connected here.
bool CNetPort::StillThere(std::uint32_t graceMs) {
  if (sock_ < 0) return false;
  if (!failed_ && Pump(0)) return true;
  // A closed connection: the server may take us again within the grace (it restarted, or
  // dropped a stale connection).
  const std::string name = name_;
  const auto until = Clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    Close();
    const std::uint32_t left = MsLeft(until);
    if (Open(name, baud_, parity_, stopBits_, queueSize_, std::max<std::uint32_t>(left, 50)) == kComOk) return true;
    if (MsLeft(until) == 0) {
      Close();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
