/*
 * Cuts byte streams into timed chunks and plays them from a thread at the far end of a pty once a
 * request has been heard. Start launches the thread, and Join waits for it and hands over the
 * request. The thread fills request_ without a lock, so it is read only after joining.
 */
#include "testkit/ScriptedPeer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

PeerScript Chunked(const Bytes& stream, std::size_t chunk, int gapMs, int firstGapMs) {
  PeerScript script;
  // chunk must be above 0 or the loop never advances; 10 bytes by 4 give 4, 4 and 2.
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const std::size_t end = std::min(stream.size(), at + chunk);
    script.push_back({at == 0 ? firstGapMs : gapMs, Bytes(stream.begin() + at, stream.begin() + end)});
  }
  return script;
}

PeerScript ChunkedBy(const Bytes& stream, const std::vector<std::size_t>& sizes, int gapMs) {
  PeerScript script;
  std::size_t at = 0;
  // The sizes must not add up to more than the stream holds; bytes past their sum are left out.
  for (std::size_t n : sizes) {
    script.push_back({at == 0 ? 0 : gapMs, Bytes(stream.begin() + at, stream.begin() + at + n)});
    at += n;
  }
  return script;
}

void ScriptedPeer::Start(std::size_t requestLen, PeerScript script, int waitMs, bool hangUpAtEnd) {
  // The previous thread must end first: it still uses request_, and assigning over a joinable
  // std::thread terminates the program.
  Join();
  done_ = false;
  request_.clear();
  thread_ = std::thread(&ScriptedPeer::Run, this, requestLen, std::move(script), waitMs, hangUpAtEnd);
}

Bytes ScriptedPeer::Join() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

void ScriptedPeer::Run(std::size_t requestLen, PeerScript script, int waitMs, bool hangUpAtEnd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (request_.size() < requestLen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{far_.master(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[4096];
    // Never takes more than the request still lacks, so later bytes stay unread in the pty.
    const std::size_t want = std::min(sizeof buf, requestLen - request_.size());
    const ssize_t n = ::read(far_.master(), buf, want);
    if (n > 0) request_.insert(request_.end(), buf, buf + n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
  for (const PeerChunk& c : script) {
    if (c.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
    // A failed send ends the script with done_ still false.
    if (!far_.send(c.bytes)) return;
  }
  if (hangUpAtEnd) {
    // A hang-up drops input not yet read: give the client time to take it first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    far_.hangUp();
  }
  done_ = true;
}
