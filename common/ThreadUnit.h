#pragma once
// Worker threads with a hand-off of calls to the user-interface thread.
//
// The user-interface thread calls SetMainThread() once; afterwards it must run
// CheckSynchronize() whenever it processes messages. A front end with its own event loop
// installs a wake-up hook that posts an event to its loop, so pending calls are also run
// while a modal dialog's loop is spinning.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

void SetMainThread();
bool IsMainThread();
// Runs every pending synchronized call; true when at least one ran.
bool CheckSynchronize();
// Waits up to ms, but returns as soon as a worker thread (TWorkerThread) has ended, so a run
// takes up its next step at once, and on the user-interface thread as soon as a synchronized
// call is waiting, so a worker's log line never waits out a whole polling period.
void WaitForSyncCall(std::uint32_t ms);
// How many worker threads have ended so far. Taken before a look at a worker and given to the
// wait after it, a worker's end that came in between ends the wait at once.
std::uint64_t WorkersEnded();
void WaitForSyncCall(std::uint32_t ms, std::uint64_t endedBefore);
// Called from the thread that queues a call (any thread), after queuing it.
void SetSyncWakeHook(std::function<void()> hook);

class TWorkerThread {
public:
  TWorkerThread() = default;  // created suspended
  virtual ~TWorkerThread();   // waits for a running thread
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Starts Execute on a new thread; once only.
  void Start();
  // Waits for the thread's end. On the user-interface thread it keeps running synchronized
  // calls meanwhile, or worker and window would wait on each other.
  void WaitFor();
  bool Started() const { return thread_.joinable() || finished_; }
  bool Finished() const { return finished_.load(); }

protected:
  virtual void Execute() = 0;
  // Runs fn on the user-interface thread and returns once it has run there. An exception fn
  // throws there is raised again here, on the worker's thread.
  void Synchronize(const std::function<void()>& fn);
  // Best effort: the highest priority the process may set; a refusal is not an error.
  static void RaiseThreadPriority();

private:
  std::thread thread_;
  std::atomic<bool> finished_{false};
};
