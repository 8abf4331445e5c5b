#pragma once
// A pseudo-terminal pair for tests: the slave's path is a serial port for CCOMPort, the
// master is the far end of the wire.
#include <cstdint>
#include <string>
#include <vector>

class PtyPair {
public:
  PtyPair();   // opens the pair; ok() tells whether it worked
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

  // Writes bytes from the far end.
  bool send(const std::vector<std::uint8_t>& bytes);
  // Reads what has arrived at the far end, waiting up to timeoutMs for the first byte and
  // then until idleMs pass without more.
  std::vector<std::uint8_t> receive(int timeoutMs, int idleMs = 30);

  // Bytes waiting on the near side, not yet read by the client. Looked at through the pair's
  // own descriptor, so the client's exclusive mode does not get in the way.
  int pendingAtSlave() const;

  // The far end goes away, as an unplugged adapter would.
  void hangUp();

  // Line settings applied on the slave side, as the master sees them.
  struct Line {
    std::uint32_t baud = 0;
    bool parodd = false, cmspar = false, cstopb = false;
    int csize = 0;
  };
  Line line() const;

private:
  int master_ = -1;
  int slaveKeep_ = -1;  // keeps the slave alive between the client's opens
  std::string slavePath_;
};
