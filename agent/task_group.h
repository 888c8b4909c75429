// TaskGroup: counts detached threads so that tests can wait for all of them
// to end. The process itself never waits (it ends without joining them).
// Shared by the threads it counts; every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace agent {

class TaskGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace agent
