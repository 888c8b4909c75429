#include "toolkit/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using toolkit::Clock;
using toolkit::Context;
using toolkit::ContextPtr;

TEST(ContextTest, CancelEndsContextAndChildrenWithCanceled) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild->Done());
  parent->Cancel();
  for (auto& ctx : {parent, child, grandchild}) {
    ASSERT_TRUE(ctx->Done());
    EXPECT_TRUE(ctx->Err()->Same(toolkit::Canceled()));
    EXPECT_EQ(ctx->Err()->message(), "context canceled");
  }
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
}

TEST(ContextTest, DeadlineExceededPropagatesToChildren) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  auto child = Context::WithCancel(ctx);
  // The child carries the parent's deadline on a timer entry of its own, so
  // on a busy machine either may end first: wait for both.
  ctx->Wait();
  child->Wait();
  EXPECT_TRUE(ctx->Err()->Same(toolkit::DeadlineExceeded()));
  EXPECT_EQ(child->Err()->message(), "context deadline exceeded");
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto parent = Context::WithTimeout(Context::Background(), 1s);
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto ctx = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err()->Same(toolkit::DeadlineExceeded()));
}

TEST(ContextTest, BackgroundCannotBeCancelled) {
  Context::Background()->Cancel();
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, OnDoneRunsOnceAndAtOnceWhenAlreadyDone) {
  auto ctx = Context::WithCancel(Context::Background());
  int calls = 0;
  auto reg = ctx->OnDone([&] { calls++; });
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto reg2 = ctx->OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx->OnDone([&] { ran = true; });
  }
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

// Every caller of Cancel, also one that loses the race, returns only after
// every callback has finished.
TEST(ContextTest, ConcurrentCancelReturnsAfterCallbacksRan) {
  for (int round = 0; round < 50; round++) {
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> finished{0};
    std::vector<Context::Registration> regs;
    for (int i = 0; i < 3; i++) {
      regs.push_back(ctx->OnDone([&] {
        std::this_thread::sleep_for(100us);
        finished++;
      }));
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] {
        ctx->Cancel();
        if (finished.load() != 3) bad++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

// A registration dropped while its callback runs on another thread waits for
// the callback, so the callback never touches freed state.
TEST(ContextTest, UnregisterWaitsForRunningCallback) {
  for (int round = 0; round < 50; round++) {
    auto ctx = Context::WithCancel(Context::Background());
    auto state = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> entered{false};
    auto reg = ctx->OnDone([&, p = state.get()] {
      entered = true;
      std::this_thread::sleep_for(200us);
      p->store(1);
    });
    std::thread canceller([&] { ctx->Cancel(); });
    while (!entered.load() && round % 2 == 0) std::this_thread::yield();
    reg.Reset();
    state.reset();  // must not race the callback
    canceller.join();
  }
}

TEST(ContextTest, CallbackMayDropItsOwnRegistration) {
  auto ctx = Context::WithCancel(Context::Background());
  Context::Registration reg;
  reg = ctx->OnDone([&] { reg.Reset(); });
  ctx->Cancel();
  SUCCEED();
}

TEST(ContextTest, ParentCancelRacingChildCreationAndDestruction) {
  for (int round = 0; round < 100; round++) {
    auto parent = Context::WithCancel(Context::Background());
    std::thread t([&] {
      for (int i = 0; i < 20; i++) {
        auto child = Context::WithTimeout(parent, 1h);
        auto reg = child->OnDone([] {});
      }
    });
    parent->Cancel();
    t.join();
  }
}

// A waiter hears of a context's end only once every callback has run: those
// of the context itself and, since a parent's end reaches its children through
// a callback, those of the contexts derived from it. Here a slow callback holds
// the cancelling thread while a waiter waits; a waiter let go before the
// callback has finished fails.
TEST(ContextTest, WaitReportsTheEndOnlyAfterEveryCallbackRan) {
  struct Case {
    const char* name;
    bool on_child;  // the slow callback belongs to a child of the waited context
    std::function<void(const ContextPtr&)> wait;
  };
  const Case cases[] = {
      {"Wait", false, [](const ContextPtr& ctx) { ctx->Wait(); }},
      {"WaitUntil", false,
       [](const ContextPtr& ctx) { EXPECT_TRUE(ctx->WaitUntil(Clock::now() + 1h)); }},
      {"SleepFor", false, [](const ContextPtr& ctx) { EXPECT_FALSE(toolkit::SleepFor(ctx, 1h)); }},
      {"Wait, child's callback", true, [](const ContextPtr& ctx) { ctx->Wait(); }},
      {"WaitUntil, child's callback", true,
       [](const ContextPtr& ctx) { EXPECT_TRUE(ctx->WaitUntil(Clock::now() + 1h)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::WithCancel(Context::Background());
    auto holder = c.on_child ? Context::WithCancel(ctx) : ctx;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    std::atomic<bool> finished{false};
    auto reg = holder->OnDone([&] {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      finished = true;
    });
    std::atomic<bool> finished_when_let_go{false};
    std::thread waiter([&] {
      c.wait(ctx);
      finished_when_let_go = finished.load();
    });
    std::thread canceller([&] { ctx->Cancel(); });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return entered; });
    }
    // The end is known at once, but no wait reports it yet.
    EXPECT_TRUE(ctx->Done());
    EXPECT_FALSE(ctx->WaitUntil(Clock::now() + 10ms));
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
    waiter.join();
    canceller.join();
    EXPECT_TRUE(finished_when_let_go);
    EXPECT_TRUE(ctx->WaitUntil(Clock::now()));
  }
}

// The callbacks still to run wait for the one running, so a wait from a
// callback, on the thread running them, reports the end at once: on the
// context itself or on the parent whose end is running the callback.
TEST(ContextTest, WaitFromACallbackReportsTheEndAtOnce) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  bool waited = false;
  auto reg = child->OnDone([&] {
    child->Wait();
    parent->Wait();
    EXPECT_TRUE(child->WaitUntil(Clock::now() + 1h));
    EXPECT_FALSE(toolkit::SleepFor(parent, 1h));
    waited = true;
  });
  parent->Cancel();
  EXPECT_TRUE(waited);
}

TEST(ContextTest, SleepForIsCutShortByCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_TRUE(toolkit::SleepFor(ctx, 5ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto start = toolkit::Clock::now();
  EXPECT_FALSE(toolkit::SleepFor(ctx, 1h));
  EXPECT_LT(toolkit::Clock::now() - start, 10s);
  t.join();
  EXPECT_FALSE(toolkit::SleepFor(ctx, 1h));  // already ended: at once
}
