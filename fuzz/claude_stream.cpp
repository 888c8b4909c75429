// The Claude stream writer fed the same standard output whole and in pieces
// cut where the fuzzer chooses: the streamed text and the turn's outcome (for
// a clean exit and for a failed one) must not depend on the cuts. Input: see
// CutInput in fuzz_support.h.
#include "agent/cli/claude_stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

// A turn's outcomes from one writer after its Close.
struct Outcome {
  agent::TurnResult exited;  // exit status 0, no standard error
  agent::TurnResult failed;  // exit status 1, no standard error
};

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

  auto [whole_run, cut_run] =
      fuzz::StreamWholeAndCut<agent::ClaudeStreamWriter>(in, [](agent::ClaudeStreamWriter& w) {
        return Outcome{w.Outcome(std::nullopt, ""), w.Outcome(std::string("exit status 1"), "")};
      });
  const Outcome& whole = whole_run.finished;
  CheckSame(whole.exited, cut_run.finished.exited);
  CheckSame(whole.failed, cut_run.finished.failed);

  CheckSound(whole.exited);
  CheckSound(whole.failed);
  // A non-zero exit is never a success, whatever the stream said.
  FUZZ_CHECK(!whole.failed.success, Show(whole.failed));
  FUZZ_CHECK(whole_run.text.size() <= static_cast<size_t>(agent::kClaudeStreamCap), "");
  // Below the cap, only whole lines are streamed.
  if (whole_run.text.size() < static_cast<size_t>(agent::kClaudeStreamCap)) {
    FUZZ_CHECK(whole_run.text.empty() || whole_run.text.back() == '\n', whole_run.text);
  }
  return 0;
}
