#include "toolkit/context.h"

#include <vector>

namespace toolkit {

const Error& Canceled() {
  static const Error* err = new Error("context canceled");
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* err = new Error("context deadline exceeded");
  return *err;
}

struct ContextInternals {
  static void Expire(Context& ctx) { ctx.CancelWith(DeadlineExceeded()); }
};

namespace {

// Ends contexts whose deadline has passed. One thread for the whole process,
// started on first use and never stopped (the process ends without joining it).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    uint64_t key = ++next_key_;
    auto it = entries_.emplace(std::make_pair(when, key), std::move(ctx)).first;
    keys_.emplace(key, when);
    // The thread sleeps until the earliest deadline: only a new earliest one
    // moves its wake-up (most deadlines are request time limits that a
    // reply beats, and each wake-up costs a thread switch).
    if (it == entries_.begin()) cv_.Signal();
    return key;
  }

  void Remove(uint64_t key) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    entries_.erase(std::make_pair(it->second, key));
    keys_.erase(it);
  }

 private:
  void Loop() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.first > Clock::now()) {
        // A copy: Remove() may erase the entry (and its key) while we wait.
        const Clock::time_point when = first->first.first;
        cv_.WaitUntil(&mu_, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      keys_.erase(first->first.second);
      entries_.erase(first);
      lock.Unlock();
      if (auto ctx = weak.lock()) ContextInternals::Expire(*ctx);
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // an entry with the earliest deadline was added
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t next_key_ GUARDED_BY(mu_) = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> entries_ GUARDED_BY(mu_);
  std::map<uint64_t, Clock::time_point> keys_ GUARDED_BY(mu_);
};

}  // namespace

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->Unregister(id_);
  ctx_.reset();
  id_ = 0;
}

ContextPtr Context::Background() {
  static ContextPtr* background =
      new ContextPtr(std::make_shared<Context>(Private{}, std::nullopt, false));
  return *background;
}

ContextPtr Context::Make(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  auto ctx = std::make_shared<Context>(Private{}, deadline, true);
  std::weak_ptr<Context> weak = ctx;
  std::weak_ptr<Context> weak_parent = parent;
  ctx->parent_link_ = parent->OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child || !p) return;
    if (auto err = p->Err()) child->CancelWith(*err);
  });
  // A deadline that is already past ends the context before anyone sees it.
  if (deadline && !ctx->Done()) {
    if (*deadline <= Clock::now()) {
      ctx->CancelWith(DeadlineExceeded());
    } else {
      ctx->timer_key_ = DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return ctx;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Make(parent, std::nullopt); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return Make(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (timer_key_ != 0) DeadlineTimer::Get().Remove(timer_key_);
}

void Context::Cancel() { CancelWith(Canceled()); }

void Context::CancelWith(const Error& err) {
  if (!cancellable_) return;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(&mu_);
    if (err_) {
      // A second caller returns only once the first has run every callback.
      if (runner_ != std::this_thread::get_id()) {
        while (!callbacks_done_) cv_.Wait(&mu_);
      }
      return;
    }
    err_ = err;
    runner_ = std::this_thread::get_id();
    callbacks.swap(callbacks_);
  }
  for (auto& [id, callback] : callbacks) callback();
  {
    MutexLock lock(&mu_);
    callbacks_done_ = true;
    runner_ = std::thread::id();
  }
  cv_.SignalAll();
}

bool Context::Done() const {
  MutexLock lock(&mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  MutexLock lock(&mu_);
  return err_;
}

Context::Registration Context::OnDone(std::function<void()> callback) {
  {
    MutexLock lock(&mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return Registration(weak_from_this(), id);
    }
  }
  callback();
  return Registration();
}

void Context::Unregister(uint64_t id) {
  MutexLock lock(&mu_);
  if (callbacks_.erase(id) > 0) return;
  // The callback may be running right now on the cancelling thread: wait for
  // it, unless this is that thread (a callback dropping its own registration).
  if (err_ && runner_ != std::this_thread::get_id()) {
    while (!callbacks_done_) cv_.Wait(&mu_);
  }
}

bool Context::EndReported() const {
  // The thread running the callbacks may wait on the context from one of
  // them: the rest cannot run before that callback returns.
  return callbacks_done_ || (err_ && runner_ == std::this_thread::get_id());
}

bool Context::WaitUntil(Clock::time_point until) const {
  MutexLock lock(&mu_);
  while (!EndReported()) {
    if (!cv_.WaitUntil(&mu_, until)) return EndReported();
  }
  return true;
}

void Context::Wait() const {
  MutexLock lock(&mu_);
  while (!EndReported()) cv_.Wait(&mu_);
}

bool SleepFor(const ContextPtr& ctx, Clock::duration duration) {
  if (ctx->Done()) {
    ctx->Wait();
    return false;
  }
  return !ctx->WaitUntil(Clock::now() + duration);
}

}  // namespace toolkit
