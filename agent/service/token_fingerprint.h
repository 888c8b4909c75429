// A token's fingerprint for the log and the configuration check: tells
// tokens apart without showing them. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// 12 lower-case hex digits of the SHA-256 of the trimmed token.
std::string TokenFingerprint(std::string_view token);

}  // namespace agent
