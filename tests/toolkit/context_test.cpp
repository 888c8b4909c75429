#include "toolkit/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using toolkit::Context;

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
