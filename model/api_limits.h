// Sizes the two sides of the agent API agree on. Constants only; usable from
// any thread.
#pragma once

#include <cstddef>

namespace model::api {

// The most of a reply body the agent reads: a longer reply fails the call,
// so a controller must not hand out a command whose reply is larger.
inline constexpr size_t kMaxReplyBytes = 2 * 1024 * 1024;

}  // namespace model::api
