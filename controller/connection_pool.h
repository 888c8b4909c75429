// ConnectionPool: the local controller's server threads. Each accepted
// connection holds one thread for as long as it lives (a long poll holds it
// for up to 25 s), so a fixed pool lets a few idle or slow connections starve
// every agent. This pool starts a thread whenever a connection arrives and
// none is free, up to a bound; only past the bound do connections wait, and
// the connection limits of bounded_server.h see that each one gives its
// thread back soon.
//
// Ownership: the httplib server owns the pool (through new_task_queue) and
// calls Shutdown before destroying it; Shutdown runs what is queued and joins
// every thread.
// Thread-safety: Enqueue and Shutdown may be called from any thread.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace controller {

class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(size_t max_threads);
  ~ConnectionPool() override;

  void enqueue(std::function<void()> task) override EXCLUDES(mu_);
  void shutdown() override EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  const size_t max_threads_;
  toolkit::Mutex mu_;
  toolkit::CondVar work_;  // a task queued, or shutting down
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a task
  bool shutting_down_ GUARDED_BY(mu_) = false;
};

}  // namespace controller
