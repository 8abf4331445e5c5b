#pragma once
// The far end of a pty as a scripted device: waits for one request of a known length, then
// answers with chosen chunks after chosen gaps, on its own thread.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "testkit/RefCrc.h"
#include "proto/ProtoTypes.h"
#include "testkit/PtyPair.h"

struct PeerChunk {
  int gapMs = 0;  // pause before this chunk (for the first: after the request was heard)
  Bytes bytes;
};
using PeerScript = std::vector<PeerChunk>;

// Chunks of the same stream, `gapMs` apart, each `chunk` bytes (the last may be shorter).
PeerScript Chunked(const Bytes& stream, std::size_t chunk, int gapMs, int firstGapMs = 0);
// Chunks of the given sizes, `gapMs` apart, the first at once.
PeerScript ChunkedBy(const Bytes& stream, const std::vector<std::size_t>& sizes, int gapMs);

// A reply and the verdict the exchange must give on it.
struct TransactCase {
  const char* name;
  friend void PrintTo(const TransactCase& c, std::ostream* os) { *os << c.name; }
  Bytes reply;
  eProtoResult result;
};

class ScriptedPeer {
public:
  explicit ScriptedPeer(PtyPair& far) : far_(far) {}
  ~ScriptedPeer() { Join(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Listens for requestLen bytes (up to waitMs), then plays the script. Without a request
  // in time it plays nothing. hangUpAtEnd: 300 ms after the script the far end goes away
  // (an unplugged adapter); the client must still be listening then.
  void Start(std::size_t requestLen, PeerScript script, int waitMs = 5000, bool hangUpAtEnd = false);
  // Waits until the script is over; gives the request as heard.
  Bytes Join();
  // True once every chunk of the script has been sent.
  bool Done() const { return done_.load(); }

private:
  void Run(std::size_t requestLen, PeerScript script, int waitMs, bool hangUpAtEnd);

  PtyPair& far_;
  std::thread thread_;
  Bytes request_;
  std::atomic<bool> done_{false};
};
