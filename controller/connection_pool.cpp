/*
 * Runs tasks on threads started on demand, up to max_threads_. enqueue adds a thread only when
 * queued tasks outnumber idle ones and the bound allows; otherwise it wakes one waiting worker.
 * Workers run tasks outside mu_ and exit only once shutting_down_ is set and the queue is empty.
 */
#include "controller/connection_pool.h"

#include <utility>

namespace controller {

ConnectionPool::ConnectionPool(size_t max_threads)
    : max_threads_(max_threads > 0 ? max_threads : 1) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> task) {
  toolkit::MutexLock lock(&mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_.size() >= max_threads_) {
    work_.Signal();
    return;
  }
  threads_.emplace_back([this] { Work(); });
}

void ConnectionPool::shutdown() {
  std::vector<std::thread> threads;
  {
    toolkit::MutexLock lock(&mu_);
    shutting_down_ = true;
    work_.SignalAll();
    threads.swap(threads_);
  }
  // Joined after mu_ is released, because each worker must take mu_ to see shutting_down_ and
  // return.
  for (auto& thread : threads) thread.join();
}

void ConnectionPool::Work() {
  toolkit::MutexLock lock(&mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.Unlock();
      task();
      lock.Lock();
      continue;
    }
    if (shutting_down_) return;
    idle_++;
    work_.Wait(&mu_);
    idle_--;
  }
}

}  // namespace controller
