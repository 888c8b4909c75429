// What this binary is, for -version and bug reports: the product version, the
// platform and compiler it was built for, and the source revision when the
// build came from a git checkout. Pure; safe from any thread.
#pragma once

#include <string>

namespace agent {

// One line without a newline: "remote-agent 1.0.0 (linux/amd64, gcc 12.2.0,
// revision 0123abcd4567)"; the revision is left out when unknown.
std::string VersionLine();

}  // namespace agent
