// The agent refuses to run as the root user: it starts programs chosen by a
// remote controller and must not do so with every privilege of the machine.
#pragma once

#include "toolkit/error.h"

namespace agent {

// Fails with "remote agent must not run as root" when the real or effective
// user id is 0.
toolkit::Status EnsureNonRoot();

}  // namespace agent
