// PlainOutputDecoder: standard output taken as plain text, for a CLI that
// prints no event stream. It keeps the first `limit` bytes as the turn's
// answer, unchanged, and streams exactly those bytes; the rest is read and
// dropped. The run's exit alone decides the outcome.
//
// Thread-safety: none, as for every OutputDecoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cli/bounded_buffer.h"
#include "agent/cli/output_decoder.h"

namespace agent {

class PlainOutputDecoder : public OutputDecoder {
 public:
  PlainOutputDecoder(ChunkEmitter emit, int64_t limit)
      : buffer_(limit), writer_(buffer_, std::move(emit)) {}

  size_t Write(std::string_view data) override { return writer_.Write(data); }
  void Close() override {}
  TurnResult Outcome(const std::optional<std::string>& run_failure,
                     std::string_view stderr_text) const override {
    return ExitOutcome(buffer_.String(), run_failure, stderr_text);
  }

 private:
  BoundedBuffer buffer_;
  BoundedEmitterWriter writer_;
};

}  // namespace agent
