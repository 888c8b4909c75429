// TaskGroup: counts detached threads so that tests can wait for all of them
// to end. The process itself never waits (it ends without joining them).
// Shared by the threads it counts; every member may be called from any thread.
#pragma once

#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace agent {

class TaskGroup {
 public:
  void Add() EXCLUDES(mu_) {
    toolkit::MutexLock lock(&mu_);
    ++running_;
  }
  void Done() EXCLUDES(mu_) {
    toolkit::MutexLock lock(&mu_);
    if (--running_ == 0) cv_.SignalAll();
  }
  void Wait() EXCLUDES(mu_) {
    toolkit::MutexLock lock(&mu_);
    while (running_ != 0) cv_.Wait(&mu_);
  }

 private:
  toolkit::Mutex mu_;
  toolkit::CondVar cv_;  // the count reached zero
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace agent
