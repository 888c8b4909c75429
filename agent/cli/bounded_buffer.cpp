/*
 * Both Write methods keep only the prefix that Fitting allows under limit_, yet report the full
 * size; the emitter writer streams exactly those kept bytes.
 */
#include "agent/cli/bounded_buffer.h"

namespace agent {

// With limit 10 and 8 bytes held, a 5-byte write keeps 2 bytes.
std::string_view BoundedBuffer::Fitting(std::string_view data) const {
  int64_t room = limit_ - static_cast<int64_t>(buffer_.size());
  if (room <= 0) return {};
  return data.substr(0, static_cast<size_t>(room));
}

size_t BoundedBuffer::Write(std::string_view data) {
  buffer_.append(Fitting(data));
  return data.size();
}

size_t BoundedEmitterWriter::Write(std::string_view data) {
  std::string_view kept = buffer_.Fitting(data);
  if (kept.empty()) return data.size();
  buffer_.Write(kept);
  if (emit_) emit_(kept);
  return data.size();
}

}  // namespace agent
