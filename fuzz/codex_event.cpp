// One Codex event line through both decoders: whenever the fast scanner
// decodes a line, the general JSON reader decodes it too, to the same fields.
// The scanner never calls a line undecodable (it declines instead), and the
// general reader never declines. Input: one line, trimmed as the stream
// writer trims it before decoding.
#include "agent/codex_event.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "toolkit/text.h"

namespace {

using agent::codexJSONEvent;
using agent::DecodeResult;

std::string Describe(const codexJSONEvent& e) {
  std::string out = "type=" + e.Type + " message=" + e.Message + " error=" + e.ErrorMessage +
                    " item.type=" + e.Item.Type + " item.text=" + e.Item.Text +
                    " item.command=" + e.Item.Command + " item.output=" + e.Item.AggregatedOutput;
  out += " item.exit_code=" + (e.Item.ExitCode ? std::to_string(*e.Item.ExitCode) : "none");
  return out;
}

bool Same(const codexJSONEvent& a, const codexJSONEvent& b) {
  return a.Type == b.Type && a.Message == b.Message && a.ErrorMessage == b.ErrorMessage &&
         a.Item.Type == b.Item.Type && a.Item.Text == b.Item.Text &&
         a.Item.Command == b.Item.Command && a.Item.AggregatedOutput == b.Item.AggregatedOutput &&
         a.Item.ExitCode == b.Item.ExitCode;
}

bool AllValidUTF8(const codexJSONEvent& e) {
  for (const std::string* s : {&e.Type, &e.Message, &e.ErrorMessage, &e.Item.Type, &e.Item.Text,
                               &e.Item.Command, &e.Item.AggregatedOutput}) {
    if (!fuzz::IsValidUTF8(*s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = toolkit::TrimSpace(fuzz::AsText(data, size));
  if (line.empty()) return 0;  // the writer never decodes an empty line

  codexJSONEvent fast, strict, either;
  DecodeResult f = agent::decodeCodexEventFast(line, fast);
  DecodeResult s = agent::decodeCodexEventStrict(line, strict);
  DecodeResult e = agent::decodeCodexEvent(line, either);

  FUZZ_CHECK(f != DecodeResult::kUndecodable, line);
  FUZZ_CHECK(s != DecodeResult::kDeclined, line);
  FUZZ_CHECK(e == s, line);
  if (f == DecodeResult::kDecoded) {
    FUZZ_CHECK(s == DecodeResult::kDecoded, line);
    FUZZ_CHECK(Same(fast, strict), std::string(line) + "\n fast:   " + Describe(fast) +
                                       "\n strict: " + Describe(strict));
  }
  if (s == DecodeResult::kDecoded) {
    FUZZ_CHECK(Same(either, strict), line);
    // Bytes that are not UTF-8 are read as U+FFFD by both readers.
    FUZZ_CHECK(AllValidUTF8(strict), line);
  }
  return 0;
}
