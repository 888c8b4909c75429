// Output holders of a turn: BoundedBuffer keeps only the first `limit` bytes
// written to it; BoundedEmitterWriter keeps bytes in such a buffer and streams
// exactly the bytes it keeps to a ChunkEmitter. Writes always report the whole
// length, so whoever copies a stream into them never stops early, and output
// past the limit is read and dropped without being streamed.
//
// Thread-safety: none; each instance is written by one thread at a time and
// read only after its writer has finished. Several writers may share one
// emitter; the turn calls them all from the thread that pumps the CLI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/cli/turn_output.h"

namespace agent {

class BoundedBuffer {
 public:
  explicit BoundedBuffer(int64_t limit) : limit_(limit) {}

  // Keeps what fits; returns data.size().
  size_t Write(std::string_view data);
  // The bytes that would be kept of data: its first min(room, size) bytes.
  std::string_view Fitting(std::string_view data) const;
  const std::string& String() const { return buffer_; }
  int64_t limit() const { return limit_; }

 private:
  std::string buffer_;
  int64_t limit_;
};

class BoundedEmitterWriter {
 public:
  // buffer must outlive the writer; emit may be empty.
  BoundedEmitterWriter(BoundedBuffer& buffer, ChunkEmitter emit)
      : buffer_(buffer), emit_(std::move(emit)) {}

  // Keeps and streams what fits; returns data.size().
  size_t Write(std::string_view data);

 private:
  BoundedBuffer& buffer_;
  ChunkEmitter emit_;
};

}  // namespace agent
