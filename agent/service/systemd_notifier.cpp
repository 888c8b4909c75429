#include "agent/service/systemd_notifier.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include "toolkit/context.h"
#include "toolkit/fd.h"
#include "toolkit/mutex.h"
#include "toolkit/text.h"
#include "toolkit/thread_annotations.h"

namespace agent {

namespace {

class SystemdNotifier : public StatusNotifier,
                        public std::enable_shared_from_this<SystemdNotifier> {
 public:
  SystemdNotifier(toolkit::UniqueFd fd, const sockaddr_un& address, socklen_t address_size,
                  SystemdNotifierOptions options)
      : fd_(std::move(fd)),
        address_(address),
        address_size_(address_size),
        retry_period_(options.retry_period) {}

  void Ready() override {
    {
      toolkit::MutexLock lock(&mu_);
      ready_ = true;
    }
    Flush();
  }

  void Stopping() override {
    {
      toolkit::MutexLock lock(&mu_);
      stopping_ = true;
    }
    Flush();
  }

  void Status(std::string_view text) override {
    // A line break would start another assignment in the message.
    std::string line;
    for (char c : toolkit::CutAtCharacter(text, kMaxNotifyStatusBytes)) {
      line += c == '\n' || c == '\r' ? ' ' : c;
    }
    {
      toolkit::MutexLock lock(&mu_);
      status_ = std::move(line);  // an older unsent line is of no use now
    }
    Flush();
  }

 private:
  // Sends what is pending; when the socket does not take it, makes sure a
  // retry is due.
  void Flush() EXCLUDES(mu_) {
    {
      toolkit::MutexLock lock(&mu_);
      if (SendLocked() || retry_armed_) return;
      retry_armed_ = true;
    }
    // Armed without the lock: a timer that has already run out when its
    // callback is registered runs the callback at once, on this thread. The
    // callback keeps its own registration, so that it stays registered for as
    // long as the timer lives, and holds this notifier weakly.
    auto timer = toolkit::Context::WithTimeout(toolkit::Context::Background(), retry_period_);
    auto registration = std::make_shared<toolkit::Context::Registration>();
    std::weak_ptr<SystemdNotifier> weak = weak_from_this();
    *registration = timer->OnDone([weak, registration] {
      if (auto self = weak.lock()) self->Retry();
    });
    toolkit::MutexLock lock(&mu_);
    // A timer that has run out has run (or is running) its callback, which
    // keeps it alive meanwhile; one still running is kept here until it does.
    if (!timer->Done()) retry_timer_ = std::move(timer);
  }

  void Retry() EXCLUDES(mu_) {
    {
      toolkit::MutexLock lock(&mu_);
      retry_armed_ = false;
    }
    Flush();
  }

  // Sends everything pending as one datagram, without waiting; true when
  // nothing is left to send.
  bool SendLocked() REQUIRES(mu_) {
    std::string message;
    if (ready_) message += "READY=1\n";
    if (stopping_) message += "STOPPING=1\n";
    if (status_) message += "STATUS=" + *status_ + "\n";
    if (message.empty()) return true;
    message.pop_back();
    ssize_t n = sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&address_), address_size_);
    // Any failure is worth another try: a queue that is full now (EAGAIN), a
    // manager that is re-executing and has no socket for a moment.
    if (n < 0) return false;
    ready_ = false;
    stopping_ = false;
    status_.reset();
    return true;
  }

  const toolkit::UniqueFd fd_;
  const sockaddr_un address_;
  const socklen_t address_size_;
  const std::chrono::milliseconds retry_period_;

  toolkit::Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;                 // READY=1 not sent yet
  bool stopping_ GUARDED_BY(mu_) = false;              // STOPPING=1 not sent yet
  std::optional<std::string> status_ GUARDED_BY(mu_);  // the latest line not sent yet
  bool retry_armed_ GUARDED_BY(mu_) = false;
  toolkit::ContextPtr retry_timer_ GUARDED_BY(mu_);
};

}  // namespace

std::string TakeNotifySocket() {
  const char* value = getenv("NOTIFY_SOCKET");
  std::string address = value == nullptr ? "" : value;
  unsetenv("NOTIFY_SOCKET");
  return address;
}

std::shared_ptr<StatusNotifier> NewSystemdNotifier(const std::string& address,
                                                   SystemdNotifierOptions options) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The manager names a path, or a name in the abstract namespace after "@".
  if (address.size() < 2 || address.size() > sizeof addr.sun_path ||
      (address[0] != '/' && address[0] != '@')) {
    return nullptr;
  }
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (address[0] == '@') addr.sun_path[0] = '\0';
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  toolkit::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  return std::make_shared<SystemdNotifier>(std::move(fd), addr, size, options);
}

}  // namespace agent
