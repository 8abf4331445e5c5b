#include "common/ThreadUnit.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "common/PlatformUnit.h"

namespace {

struct SyncCall {
  const std::function<void()>* fn;
  bool done = false;
  std::exception_ptr error;  // raised again on the calling thread
};

struct SyncQueue {
  std::mutex m;
  std::condition_variable cv;  // signalled when a call has run, or a thread has ended
  // Signalled only when a thread has ended, for the waits of threads that run no calls (they
  // would wake for every call otherwise).
  std::condition_variable endedCv;
  std::uint64_t ended = 0;  // worker threads ended so far
  std::deque<SyncCall*> pending;
  std::function<void()> wake;
  std::thread::id mainThread;
  bool mainSet = false;
};

SyncQueue& Q() {
  static SyncQueue q;
  return q;
}

}  // namespace

void SetMainThread() {
  std::lock_guard<std::mutex> l(Q().m);
  Q().mainThread = std::this_thread::get_id();
  Q().mainSet = true;
}

bool IsMainThread() {
  std::lock_guard<std::mutex> l(Q().m);
  return Q().mainSet && Q().mainThread == std::this_thread::get_id();
}

void SetSyncWakeHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(Q().m);
  Q().wake = std::move(hook);
}

bool CheckSynchronize() {
  auto& q = Q();
  bool ran = false;
  for (;;) {
    SyncCall* call;
    {
      std::lock_guard<std::mutex> l(q.m);
      if (q.pending.empty()) break;
      call = q.pending.front();
      q.pending.pop_front();
    }
    // Whatever the call does, its thread must learn that it has run.
    std::exception_ptr error;
    try {
      (*call->fn)();
    } catch (...) {
      error = std::current_exception();
    }
    ran = true;
    {
      // Moved, not copied: the exception must be freed by the one thread that raises it
      // again, not by this one once the caller may already be done with it.
      std::lock_guard<std::mutex> l(q.m);
      call->error = std::move(error);
      call->done = true;
    }
    q.cv.notify_all();
  }
  return ran;
}

std::uint64_t WorkersEnded() {
  std::lock_guard<std::mutex> l(Q().m);
  return Q().ended;
}

void WaitForSyncCall(std::uint32_t ms) { WaitForSyncCall(ms, WorkersEnded()); }

void WaitForSyncCall(std::uint32_t ms, std::uint64_t endedBefore) {
  const bool onMain = IsMainThread();
  auto& q = Q();
  std::unique_lock<std::mutex> l(q.m);
  // Another thread (a run on a bus of its own) cannot run the calls: it waits for a worker's end.
  if (!onMain) {
    q.endedCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return q.ended != endedBefore; });
    return;
  }
  q.cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return !q.pending.empty() || q.ended != endedBefore; });
}

TWorkerThread::~TWorkerThread() { WaitFor(); }

void TWorkerThread::Start() {
  if (thread_.joinable() || finished_) return;
  thread_ = std::thread([this] {
    Execute();
    {
      std::lock_guard<std::mutex> l(Q().m);
      finished_ = true;
      ++Q().ended;
    }
    Q().cv.notify_all();
    Q().endedCv.notify_all();
  });
}

void TWorkerThread::WaitFor() {
  if (!thread_.joinable()) return;
  auto& q = Q();
  const bool onMain = IsMainThread();
  if (onMain) {
    // Keep serving the worker's hand-offs until it has ended.
    std::unique_lock<std::mutex> l(q.m);
    for (;;) {
      if (finished_) break;
      if (!q.pending.empty()) {
        l.unlock();
        CheckSynchronize();
        l.lock();
        continue;
      }
      q.cv.wait(l, [&] { return finished_ || !q.pending.empty(); });
    }
  }
  thread_.join();
}

void TWorkerThread::Synchronize(const std::function<void()>& fn) {
  auto& q = Q();
  if (IsMainThread()) {
    fn();
    return;
  }
  SyncCall call{&fn, false, nullptr};
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> l(q.m);
    q.pending.push_back(&call);
    wake = q.wake;
  }
  q.cv.notify_all();
  if (wake) wake();
  std::unique_lock<std::mutex> l(q.m);
  q.cv.wait(l, [&] { return call.done; });
  l.unlock();
  if (call.error) std::rethrow_exception(call.error);
}

void TWorkerThread::RaiseThreadPriority() { RaiseCurrentThreadPriority(); }
