// The tests' one temporary-directory fixture: a fresh directory under /tmp,
// removed with everything in it when the object goes. Mode 0755 by default so
// that an unprivileged helper can enter it; 0777 lets that helper write too.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testutil {

class TempDir {
 public:
  explicit TempDir(mode_t mode = 0755) {
    char tmpl[] = "/tmp/ra-test-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    path_ = made;
    ::chmod(path_.c_str(), mode);
  }
  ~TempDir() {
    std::error_code ec;
    // Make read-only test directories removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }

  std::string Make(const std::string& rel, mode_t mode = 0755) const {
    std::filesystem::create_directories(Path(rel));
    ::chmod(Path(rel).c_str(), mode);
    return Path(rel);
  }
  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(Path(rel), std::ios::binary) << content;
    ::chmod(Path(rel).c_str(), mode);
    return Path(rel);
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testutil
