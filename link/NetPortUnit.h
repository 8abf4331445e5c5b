#pragma once
// A bus reached over the network: "rfc2217://HOST:PORT" (a serial server that takes the link
// settings over telnet's COM-PORT option) or "tcp://HOST:PORT" (a raw gateway at its own
// settings). CCOMPort hands over to CNetPort when the port's name says so.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class eNetKind { Rfc2217, RawTcp };

struct sNetAddress {
  eNetKind Kind = eNetKind::Rfc2217;
  std::string Host;
  std::uint16_t Port = 0;
};

// Whether the name is a network port's at all (by its scheme, any case).
bool IsNetPortName(const std::string& name);
// The scheme, a host (a name, an IPv4 address or an IPv6 one in brackets) and a port 1..65535.
bool ParseNetPortName(const std::string& name, sNetAddress& out);

// Telnet bytes and options used here.
enum : std::uint8_t {
  kTnIac = 255,
  kTnDont = 254,
  kTnDo = 253,
  kTnWont = 252,
  kTnWill = 251,
  kTnSb = 250,
  kTnSe = 240,
  kTnOptBinary = 0,
  kTnOptSga = 3,
  kTnOptComPort = 44,
};

// COM-PORT-OPTION commands, client to server; the server answers the same command + 100.
enum : std::uint8_t {
  kCpSetBaud = 1,
  kCpSetDataSize = 2,
  kCpSetParity = 3,
  kCpSetStopSize = 4,
  kCpSetControl = 5,
  kCpPurgeData = 12,
  kCpServerOffset = 100,
};

// The receiving side of a telnet stream: data bytes apart from commands and subnegotiations,
// wherever a read cuts them; answers to the server's option requests; the server's COM-PORT
// answers as they come.
class CTelnetCodec {
public:
  struct sComAnswer {
    std::uint8_t Command = 0;  // as the server sent it (request + 100)
    std::vector<std::uint8_t> Value;
  };

  // server: the other end's side (it takes the COM-PORT option from its client), for the
  // small servers of the tests and the benchmark.
  explicit CTelnetCodec(bool server = false) : server_(server) {}

  // The opening requests: WILL and DO BINARY, and WILL COM-PORT-OPTION (a server: DO).
  std::vector<std::uint8_t> Greeting();
  // Takes the bytes read; appends the data among them to data and what must be sent back to
  // reply. COM-PORT answers are kept for TakeAnswers.
  void Feed(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& reply);
  std::vector<sComAnswer> TakeAnswers();
  // Kept between two takes at most; a flood beyond it loses its oldest.
  static constexpr std::size_t kMaxAnswers = 64;

  // What the server has agreed to or refused.
  bool ComPortAgreed() const { return server_ ? remote_[kTnOptComPort] : local_[kTnOptComPort]; }
  bool ComPortRefused() const { return comPortRefused_; }
  bool BinaryAgreed() const { return local_[kTnOptBinary] && remote_[kTnOptBinary]; }

  // Data to send: IAC doubled.
  static void Escape(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out);
  // A COM-PORT subnegotiation with its value, IACs in the value doubled.
  static std::vector<std::uint8_t> ComCommand(std::uint8_t command, const std::vector<std::uint8_t>& value);

private:
  void Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
  void SubnegotiationDone();

  bool server_ = false;
  enum class eState { Data, Iac, Verb, Sb, SbIac };
  eState state_ = eState::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sb_;
  bool sbOverflow_ = false;
  // Options on our side (we WILL) and the server's (it WILL), and our requests not yet
  // answered: an answer to our own request is not answered again (no negotiation loops).
  std::array<bool, 256> local_{}, remote_{}, askedWill_{}, askedDo_{};
  bool comPortRefused_ = false;
  std::vector<sComAnswer> answers_;
};

// RFC 2217's values for our parity (0 none, 1 odd, 2 even, 3 mark, 4 space) and stop bits (0 one,
// 2 two; as the Windows API numbers them).
std::uint8_t Rfc2217Parity(std::uint8_t parity);
std::uint8_t Rfc2217StopSize(std::uint8_t stopBits);

// Open results beyond CCOMPort's status words are told through these.
struct sNetOpenFailure {
  bool Missing = false;  // no such host, or nothing listening there
  bool Busy = false;     // the server took the connection and closed it (in use by another)
  int Error = 0;         // the system's error number
};

class CNetPort {
public:
  CNetPort() = default;
  ~CNetPort();
  CNetPort(const CNetPort&) = delete;
  CNetPort& operator=(const CNetPort&) = delete;

  // Connects (or keeps the connection to the same server) and, over RFC 2217, sets the link on
  // the server and checks each answer. A CCOMPort status word.
  std::uint16_t Open(const std::string& name, std::int32_t baudRate, std::uint8_t parity, std::uint8_t stopBits,
                     std::int32_t queueSize, std::uint32_t negotiateMs = 2000);
  void Close();
  bool IsOpen() const;
  std::uint16_t Write(const std::uint8_t* data, std::uint32_t count);
  std::uint16_t Read(std::uint8_t** data, std::uint32_t* count);
  void Purge();
  // Waits until data may be read, or ms have passed; true: data is there or the port failed.
  bool WaitReadable(std::uint32_t ms);
  // Whether the connection is still up; a closed one is connected again within graceMs.
  bool StillThere(std::uint32_t graceMs);
  // A raw gateway keeps its own link settings.
  bool CanSetLink() const { return addr_.Kind == eNetKind::Rfc2217; }
  const sNetOpenFailure& Failure() const { return failure_; }

private:
  std::uint16_t Connect(std::uint32_t negotiateMs);
  std::uint16_t SetLink(std::uint32_t negotiateMs);
  // Reads what the socket has into pending_ (telnet removed); false: the connection failed.
  bool Pump(std::uint32_t waitMs);
  bool SendRaw(const std::vector<std::uint8_t>& bytes);

  std::intptr_t sock_ = -1;
  std::string name_;
  sNetAddress addr_;
  std::int32_t baud_ = 0, queueSize_ = 0;
  std::uint8_t parity_ = 0, stopBits_ = 0;
  CTelnetCodec codec_;
  std::vector<std::uint8_t> pending_, rx_, reply_;
  bool failed_ = false;
  sNetOpenFailure failure_;
};
