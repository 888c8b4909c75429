// The Codex stream writer fed the same standard output whole and in pieces
// cut where the fuzzer chooses: the streamed text and the answer must not
// depend on the cuts. Input: see CutInput in fuzz_support.h.
#include "agent/cli/codex_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CutInput in = fuzz::CutInput::Read(fuzz::AsText(data, size));
  auto [whole, cut] = fuzz::StreamWholeAndCut<agent::CodexJsonStreamWriter>(
      in, [](agent::CodexJsonStreamWriter& w) { return w.Result(); });
  FUZZ_CHECK(cut.finished == whole.finished, whole.finished + "\n--- cut:\n" + cut.finished);

  FUZZ_CHECK(whole.text.size() <= static_cast<size_t>(agent::kCodexStreamCap), "");
  FUZZ_CHECK(whole.finished.size() <= static_cast<size_t>(agent::kCodexResultCap), "");
  // Below the cap, only whole lines are streamed.
  if (whole.text.size() < static_cast<size_t>(agent::kCodexStreamCap)) {
    FUZZ_CHECK(whole.text.empty() || whole.text.back() == '\n', whole.text);
  }
  return 0;
}
