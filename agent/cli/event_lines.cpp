/*
 * Both methods clip to the bytes left under cap_ and count what they pass on in emitted_.
 */
#include "agent/cli/event_lines.h"

namespace agent {

void CappedEmitter::Line(std::string_view text) {
  if (!emit_ || emitted_ >= cap_) return;
  // Only what can still be streamed is copied.
  size_t room = static_cast<size_t>(cap_ - emitted_);
  scratch_.assign(text.substr(0, room));
  // With 3 bytes of room, "abcdef" streams as "abc", without its line end.
  if (scratch_.size() < room) scratch_.push_back('\n');
  Text(scratch_);
}

void CappedEmitter::Text(std::string_view text) {
  if (!emit_ || text.empty() || emitted_ >= cap_) return;
  size_t room = static_cast<size_t>(cap_ - emitted_);
  if (text.size() > room) text = text.substr(0, room);
  emitted_ += static_cast<int64_t>(text.size());
  emit_(text);
}

}  // namespace agent
