/*
 * Models what the line does to traffic: received bytes are echoed, each request is counted to see
 * whether the line survives it, and each reply is cut into timed pieces, with both counters
 * running for the object's life.
 */
#include "sim/SimLine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace seedsim::detail {

void Line::Echo(int fd, const std::uint8_t* bytes, std::size_t n) const {
  if (!effects_.echo) return;
  for (std::size_t done = 0; done < n;) {
    // write may take only part, so the loop resumes at done; EINTR retries, any other failure
    // drops the rest.
    const ssize_t w = ::write(fd, bytes + done, n - done);
    if (w > 0) done += std::size_t(w);
    else if (!(w < 0 && errno == EINTR)) break;
  }
}

Line::Fate Line::Arrive() {
  ++requests_;
  // Once reached, vanishing holds for every later request and wins over a replug, which happens at
  // one count only.
  if (effects_.vanishAtFrame > 0 && requests_ >= effects_.vanishAtFrame) return Fate::Vanishes;
  if (effects_.replugAtFrame > 0 && requests_ == effects_.replugAtFrame) return Fate::Replugged;
  return Fate::Carried;
}

std::vector<Line::Piece> Line::Carry(const std::vector<std::uint8_t>& reply, const Faults& faults) {
  std::vector<std::uint8_t> wire = reply;
  ++replies_;
  if (effects_.leadByte >= 0 && replies_ % std::max(1, effects_.leadEvery) == 0)
    wire.insert(wire.begin(), std::uint8_t(effects_.leadByte));
  std::size_t pieces = std::size_t(std::max(1, faults.splitPieces));
  auto gap = std::chrono::milliseconds(std::max(0, faults.splitGapMs));
  const std::size_t chunk = effects_.chunkBytes > 0 ? std::size_t(effects_.chunkBytes) : 0;
  if (chunk > 0) {
    // Rounded up: 10 bytes in chunks of 4 make pieces of 4, 4 and 2.
    pieces = (wire.size() + chunk - 1) / chunk;
    gap = std::chrono::milliseconds(std::max(0, effects_.chunkGapMs));
  }
  pieces = std::min(pieces, wire.size());
  std::vector<Piece> out;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    // Without chunking, 10 bytes in 3 pieces go as 4, 3, 3.
    const std::size_t len = chunk > 0 ? std::min(chunk, wire.size() - pos)
                                      : wire.size() / pieces + (k < wire.size() % pieces ? 1 : 0);
    out.push_back({gap * int(k), std::vector<std::uint8_t>(wire.begin() + long(pos), wire.begin() + long(pos + len))});
    pos += len;
  }
  return out;
}

}  // namespace seedsim::detail
