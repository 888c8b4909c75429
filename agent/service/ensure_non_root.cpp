#include "agent/service/ensure_non_root.h"

#include <unistd.h>

#include <string>

namespace agent {

toolkit::Status EnsureNonRoot() {
  // A set-user-id installation could run with an effective id of 0 while the
  // real id is not: both must be non-zero.
  if (std::to_string(getuid()) == "0" || std::to_string(geteuid()) == "0") {
    return toolkit::Fail("remote agent must not run as root");
  }
  return {};
}

}  // namespace agent
