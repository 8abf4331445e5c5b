#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/PlatformUnit.h"
#include "common/ThreadUnit.h"

namespace {

// A worker that hands a few calls to the user-interface thread.
class Handing : public TWorkerThread {
public:
  explicit Handing(int n) : n_(n) {}
  ~Handing() override { WaitFor(); }
  std::vector<std::thread::id> ranOn;
  std::atomic<int> handed{0};

protected:
  void Execute() override {
    for (int i = 0; i < n_; ++i) {
      Synchronize([this] { ranOn.push_back(std::this_thread::get_id()); });
      ++handed;
    }
  }

private:
  int n_;
};

class ThreadLayer : public ::testing::Test {
protected:
  void SetUp() override { SetMainThread(); }
  void TearDown() override { SetSyncWakeHook(nullptr); }
};

// The run's polling sleep ends as soon as a worker hands a call over: a minute-long wait that
// returns with the call pending shows it did not sleep its time out.
TEST_F(ThreadLayer, PollingSleepEndsWhenACallIsHandedOver) {
  Handing w(1);
  w.Start();
  const std::uint32_t t0 = GetTickCountMs();
  WaitForSyncCall(60000);
  EXPECT_LT(GetTickCountMs() - t0, 30000u);
  EXPECT_TRUE(CheckSynchronize());
  w.WaitFor();
  EXPECT_EQ(w.ranOn.size(), 1u);
}

TEST_F(ThreadLayer, PollingSleepWithNothingHandedLastsItsTime) {
  const std::uint32_t t0 = GetTickCountMs();
  WaitForSyncCall(50);
  EXPECT_GE(GetTickCountMs() - t0, 45u);
  EXPECT_FALSE(CheckSynchronize());
}

// A worker's end ends the wait too, on the user-interface thread and on a run's own thread
// (a bus of its own), so a run takes up its next step at once: a minute-long wait that
// returns with the worker finished shows it.
TEST_F(ThreadLayer, PollingSleepEndsWhenAWorkerEnds) {
  class Resting : public TWorkerThread {
  protected:
    void Execute() override { SleepMs(500); }
  };
  for (const bool onMain : {true, false}) {
    SCOPED_TRACE(onMain ? "user-interface thread" : "another thread");
    Resting w;
    std::uint32_t waited = 0;
    auto wait = [&] {
      w.Start();
      const std::uint32_t t0 = GetTickCountMs();
      WaitForSyncCall(60000);
      waited = GetTickCountMs() - t0;
    };
    if (onMain) {
      wait();
    } else {
      std::thread other(wait);
      other.join();
    }
    EXPECT_LT(waited, 30000u);
    EXPECT_TRUE(w.Finished());
    w.WaitFor();
  }
}

// A worker that ended between the count taken and the wait (after the run's look at it, before
// its wait) ends the wait at once, on either thread.
TEST_F(ThreadLayer, PollingSleepEndsForAWorkerThatEndedBeforeIt) {
  class Quick : public TWorkerThread {
  protected:
    void Execute() override {}
  };
  for (const bool onMain : {true, false}) {
    SCOPED_TRACE(onMain ? "user-interface thread" : "another thread");
    std::uint32_t waited = 0;
    auto wait = [&] {
      const std::uint64_t ended = WorkersEnded();
      Quick w;
      w.Start();
      w.WaitFor();
      const std::uint32_t t0 = GetTickCountMs();
      WaitForSyncCall(60000, ended);
      waited = GetTickCountMs() - t0;
    };
    if (onMain) {
      wait();
    } else {
      std::thread other(wait);
      other.join();
    }
    EXPECT_LT(waited, 30000u);
  }
}

TEST_F(ThreadLayer, CreatedSuspendedUntilStarted) {
  Handing w(1);
  SleepMs(50);
  EXPECT_FALSE(w.Started());
  EXPECT_EQ(w.handed, 0);
}

TEST_F(ThreadLayer, WaitForServesHandOffsOnTheMainThread) {
  Handing w(5);
  w.Start();
  w.WaitFor();  // would never return if it did not run the worker's calls
  EXPECT_TRUE(w.Finished());
  ASSERT_EQ(w.ranOn.size(), 5u);
  for (auto id : w.ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(ThreadLayer, SynchronizeBlocksUntilTheMainThreadRunsIt) {
  Handing w(1);
  w.Start();
  SleepMs(100);
  EXPECT_EQ(w.handed, 0);  // nobody has processed messages yet
  while (!CheckSynchronize()) SleepMs(1);
  while (w.handed == 0) SleepMs(1);
  EXPECT_EQ(w.ranOn.size(), 1u);
  w.WaitFor();
}

TEST_F(ThreadLayer, WakeHookIsCalledForEveryQueuedCall) {
  std::atomic<int> wakes{0};
  SetSyncWakeHook([&] { ++wakes; });
  Handing w(3);
  w.Start();
  w.WaitFor();
  EXPECT_EQ(wakes, 3);
}

TEST_F(ThreadLayer, DestructionWaitsForARunningThread) {
  std::atomic<bool> done{false};
  class Slow : public TWorkerThread {
  public:
    explicit Slow(std::atomic<bool>& d) : d_(d) {}
    ~Slow() override { WaitFor(); }

  protected:
    void Execute() override {
      SleepMs(100);
      d_ = true;
    }

  private:
    std::atomic<bool>& d_;
  };
  {
    Slow s(done);
    s.Start();
  }
  EXPECT_TRUE(done);
}

TEST_F(ThreadLayer, ACallThatThrowsEndsItsWaitAndRaisesOnTheWorker) {
  class Throwing : public TWorkerThread {
  public:
    ~Throwing() override { WaitFor(); }
    std::string caught;
    bool secondRan = false;

  protected:
    void Execute() override {
      try {
        Synchronize([] { throw std::runtime_error("view gone"); });
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
      Synchronize([this] { secondRan = true; });  // the hand-off still works afterwards
    }
  };
  Throwing w;
  w.Start();
  EXPECT_NO_THROW(w.WaitFor());  // would wait for ever if the call were never marked done
  EXPECT_TRUE(w.Finished());
  EXPECT_EQ(w.caught, "view gone");
  EXPECT_TRUE(w.secondRan);
}

}  // namespace
