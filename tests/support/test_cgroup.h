// A cgroup v2 directory below the test's own, under the mounted hierarchy,
// removed (with any directories left below it) at the end. Given a user, it
// is delegated to that user the way systemd does it for Delegate=yes: the
// directory and its control files belong to the user, and it carries the
// user.delegate mark. path() is empty where the test cannot make one (not
// root, no cgroup2 mount).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "toolkit/cgroup.h"

namespace test_support {

class TestCgroup {
 public:
  explicit TestCgroup(const std::string& prefix, std::optional<uid_t> delegate_to = std::nullopt) {
    auto own = toolkit::OwnCgroupDirectory();
    if (!own || geteuid() != 0) return;
    std::string path =
        *own + "/" + prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    if (mkdir(path.c_str(), 0755) != 0) return;
    path_ = path;
    if (delegate_to) {
      for (const char* name : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
        std::string file = path + name;
        if (chown(file.c_str(), *delegate_to, *delegate_to) != 0) path_.clear();
      }
      if (setxattr(path.c_str(), "user.delegate", "1", 1, 0) != 0) path_.clear();
      if (path_.empty()) rmdir(path.c_str());
    }
  }
  ~TestCgroup() {
    if (path_.empty()) return;
    // The turns' cgroups (and the agent's leaf) are gone by now unless a
    // test failed.
    for (auto& e : std::filesystem::directory_iterator(path_)) {
      if (e.is_directory()) rmdir(e.path().c_str());
    }
    rmdir(path_.c_str());
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

}  // namespace test_support
