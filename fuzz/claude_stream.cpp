// The Claude stream writer fed the same standard output whole and in pieces
// cut where the fuzzer chooses: the streamed text and the turn's outcome (for
// a clean exit and for a failed one) must not depend on the cuts. Input: see
// CutInput in fuzz_support.h.
#include "agent/claude_stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

struct Outcome {
  std::string streamed;
  agent::TurnResult exited;  // exit status 0, no standard error
  agent::TurnResult failed;  // exit status 1, no standard error
};

template <class Feed>
Outcome Run(Feed feed) {
  Outcome out;
  agent::ClaudeStreamWriter writer([&out](std::string_view piece) {
    FUZZ_CHECK(!piece.empty(), "");
    out.streamed.append(piece);
  });
  feed(writer);
  writer.Close();
  size_t after_close = out.streamed.size();
  writer.Close();  // a second Close has nothing left to do
  FUZZ_CHECK(out.streamed.size() == after_close, out.streamed);
  out.exited = writer.Outcome(std::nullopt, "");
  out.failed = writer.Outcome(std::string("exit status 1"), "");
  return out;
}

std::string Show(const agent::TurnResult& r) {
  return (r.success ? "success\n" : "failure\n") + r.content + "\n--- error:\n" + r.error_message;
}

void CheckSame(const agent::TurnResult& whole, const agent::TurnResult& cut) {
  FUZZ_CHECK(whole.success == cut.success && whole.content == cut.content &&
                 whole.error_message == cut.error_message,
             Show(whole) + "\n--- cut:\n" + Show(cut));
}

// What holds for any outcome: bounded text, and a failure always says why.
void CheckSound(const agent::TurnResult& r) {
  FUZZ_CHECK(r.content.size() <= static_cast<size_t>(agent::kClaudeKeptCap), "");
  FUZZ_CHECK(r.error_message.size() <= static_cast<size_t>(agent::kClaudeKeptCap), "");
  FUZZ_CHECK(r.success || !r.error_message.empty(), Show(r));
  FUZZ_CHECK(!r.success || r.error_message.empty(), Show(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CutInput in = fuzz::CutInput::Read(fuzz::AsText(data, size));

  Outcome whole = Run([&](agent::ClaudeStreamWriter& w) {
    FUZZ_CHECK(w.Write(in.stream) == in.stream.size(), "");
  });
  Outcome cut = Run([&](agent::ClaudeStreamWriter& w) {
    for (std::string_view piece : in.pieces) FUZZ_CHECK(w.Write(piece) == piece.size(), "");
  });

  FUZZ_CHECK(cut.streamed == whole.streamed, whole.streamed + "\n--- cut:\n" + cut.streamed);
  CheckSame(whole.exited, cut.exited);
  CheckSame(whole.failed, cut.failed);

  CheckSound(whole.exited);
  CheckSound(whole.failed);
  // A non-zero exit is never a success, whatever the stream said.
  FUZZ_CHECK(!whole.failed.success, Show(whole.failed));
  FUZZ_CHECK(whole.streamed.size() <= static_cast<size_t>(agent::kClaudeStreamCap), "");
  // Below the cap, only whole lines are streamed.
  if (whole.streamed.size() < static_cast<size_t>(agent::kClaudeStreamCap)) {
    FUZZ_CHECK(whole.streamed.empty() || whole.streamed.back() == '\n', whole.streamed);
  }
  return 0;
}
