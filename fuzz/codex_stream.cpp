// The Codex stream writer fed the same standard output whole and in pieces
// cut where the fuzzer chooses: the streamed text and the answer must not
// depend on the cuts. Input: see CutInput in fuzz_support.h.
#include "agent/codex_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

struct Outcome {
  std::string streamed;
  std::string result;
};

template <class Feed>
Outcome Run(Feed feed) {
  Outcome out;
  agent::CodexJSONStreamWriter writer([&out](std::string_view piece) {
    FUZZ_CHECK(!piece.empty(), "");
    out.streamed.append(piece);
  });
  feed(writer);
  writer.Close();
  size_t after_close = out.streamed.size();
  writer.Close();  // a second Close has nothing left to do
  FUZZ_CHECK(out.streamed.size() == after_close, out.streamed);
  out.result = writer.Result();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CutInput in = fuzz::CutInput::Read(fuzz::AsText(data, size));

  Outcome whole = Run([&](agent::CodexJSONStreamWriter& w) {
    FUZZ_CHECK(w.Write(in.stream) == in.stream.size(), "");
  });
  Outcome cut = Run([&](agent::CodexJSONStreamWriter& w) {
    for (std::string_view piece : in.pieces) FUZZ_CHECK(w.Write(piece) == piece.size(), "");
  });

  FUZZ_CHECK(cut.streamed == whole.streamed, whole.streamed + "\n--- cut:\n" + cut.streamed);
  FUZZ_CHECK(cut.result == whole.result, whole.result + "\n--- cut:\n" + cut.result);

  FUZZ_CHECK(whole.streamed.size() <= static_cast<size_t>(agent::kCodexStreamCap), "");
  FUZZ_CHECK(whole.result.size() <= static_cast<size_t>(agent::kCodexResultCap), "");
  // Below the cap, only whole lines are streamed.
  if (whole.streamed.size() < static_cast<size_t>(agent::kCodexStreamCap)) {
    FUZZ_CHECK(whole.streamed.empty() || whole.streamed.back() == '\n', whole.streamed);
  }
  return 0;
}
