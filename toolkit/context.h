// The cancellation context tree: every blocking operation in the agent takes a
// context and stops promptly when it ends.
//
// A context ends when it is cancelled, when its deadline passes, or when its
// parent ends (children inherit the parent's error). Once ended it stays
// ended; Err() then gives Canceled() or DeadlineExceeded(), which are single
// error values that callers recognise by identity (Error::Same).
//
// OnDone registers a callback that runs once when the context ends (at once,
// on the caller's thread, if it has already ended). Callbacks exist to wake
// blocked I/O: they run outside the context's lock, on the thread that ended
// the context, and all of them have returned by the time Cancel() returns,
// also for a second caller racing the first. Destroying a Registration
// unregisters its callback; if the callback is running on another thread at
// that moment, the destructor waits for it, so a callback never outlives the
// objects it captured.
//
// Wait and WaitUntil report an end only once every callback registered before
// it has returned (Done and Err report it at once). Since a parent's end
// reaches its children through a callback of the parent, a waiter released by
// a context's end knows that every context derived from it has ended too, and
// that their callbacks (a killed child process, a woken exchange) have run.
// The rule this implies: a callback must never take a lock that a waiter may
// hold while it waits on that context or on any of its ancestors, nor wait
// for such a waiter in any other way (say, on a context that waiter must
// cancel); the two would wait for each other for ever. A callback takes at
// most the lock that guards what it wakes, and no thread waits on a context
// while holding such a lock.
//
// Ownership: contexts are shared (ContextPtr). A parent holds only weak links
// to its children; dropping a child detaches it from its parent.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "toolkit/error.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace toolkit {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// "context canceled"
const Error& Canceled();
// "context deadline exceeded"
const Error& DeadlineExceeded();

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Keeps a callback registered; unregisters it when destroyed or reset.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // The root of every tree: never ends, cannot be cancelled.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();

  // Ends the context with Canceled() (no effect once ended, or on Background).
  // Returns after every OnDone callback has run.
  void Cancel() EXCLUDES(mu_);

  // Whether the context has ended; true at once, perhaps while its callbacks
  // still run.
  bool Done() const EXCLUDES(mu_);
  // The error the context ended with; empty while it runs.
  std::optional<Error> Err() const EXCLUDES(mu_);
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  [[nodiscard]] Registration OnDone(std::function<void()> callback) EXCLUDES(mu_);

  // Blocks until the context has ended and its callbacks have run, or until
  // the time point passes; true in the first case. Called from a callback of
  // this context (on the thread running them), it reports the end as soon as
  // the context has one, since the callbacks still to run wait for it.
  bool WaitUntil(Clock::time_point until) const EXCLUDES(mu_);
  // Blocks until the context has ended and its callbacks have run (as above,
  // from one of its own callbacks: until it has ended).
  void Wait() const EXCLUDES(mu_);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  struct Private {};

 public:
  Context(Private, std::optional<Clock::time_point> deadline, bool cancellable)
      : deadline_(deadline), cancellable_(cancellable) {}

 private:
  friend struct ContextInternals;
  static ContextPtr Make(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
  void CancelWith(const Error& err) EXCLUDES(mu_);
  void Unregister(uint64_t id) EXCLUDES(mu_);
  // Whether a waiter may go: the callbacks have run, or the waiter is the
  // thread running them.
  bool EndReported() const REQUIRES(mu_);

  const std::optional<Clock::time_point> deadline_;
  const bool cancellable_;
  // Both set once while the context is being made, before it is shared, and
  // released only by the destructor (a concurrent cancel must not touch them).
  Registration parent_link_;
  uint64_t timer_key_ = 0;  // 0 when no deadline timer

  mutable Mutex mu_;
  // Signalled when the context ends and when its callbacks have all run.
  mutable CondVar cv_;
  std::optional<Error> err_ GUARDED_BY(mu_);
  bool callbacks_done_ GUARDED_BY(mu_) = false;
  // The thread running the callbacks, while it runs them.
  std::thread::id runner_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

// A pause cut short by the context's end: true when the whole duration passed,
// false when the context ended first. As with Wait, the end is reported once
// the context's callbacks have run (at once when they already have).
bool SleepFor(const ContextPtr& ctx, Clock::duration duration);

}  // namespace toolkit
