/*
 * Checks that three ways of decoding one Codex JSON event line agree: a fast scanner, a strict
 * general reader, and the combined entry point. Captured fixture lines and hand-made edge cases
 * are each run through all three. Describe flattens a result and its fields into one string, so a
 * mismatch shows as a single readable difference. The fast scanner may decline a line but never
 * call it undecodable, the strict reader always reaches a verdict, and the combined decoder must
 * match the strict reader on every line.
 */
#include "agent/cli/codex_event.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.h"

namespace agent {
namespace {

// Any result other than kDecoded collapses to a bare word, so fields left behind in a failed event
// never affect the comparison. An absent exit_code prints "none", which keeps it distinct from an
// exit code of 0.
std::string Describe(DecodeResult r, const CodexJsonEvent& e) {
  if (r != DecodeResult::kDecoded) return r == DecodeResult::kDeclined ? "declined" : "undecodable";
  std::ostringstream out;
  out << "type=" << e.type << "|message=" << e.message << "|error=" << e.error_message
      << "|item.type=" << e.item.type << "|text=" << e.item.text << "|command=" << e.item.command
      << "|output=" << e.item.aggregated_output
      << "|exit=" << (e.item.exit_code ? std::to_string(*e.item.exit_code) : "none");
  return out.str();
}

// Reads the six captured fixtures in order and splits them into lines. getline strips the newline,
// so each line reaches the decoders without it.
std::vector<std::string> FixtureLines() {
  std::vector<std::string> lines;
  for (const char* name : {"codex_mock_hello", "codex_mock_cmd", "codex_mock_cmd_fail",
                           "codex_mock_patch", "codex_mock_401", "codex_c2_codex_api_key"}) {
    std::istringstream in(
        testutil::ReadFile(std::string(TEST_FIXTURES_DIR) + "/codex/" + name + ".jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Whenever the fast scanner answers, the general reader gives the same answer.
TEST(CodexEventTest, FastScannerAgreesWithTheGeneralReader) {
  std::vector<std::string> corpus = FixtureLines();
  // Covers escapes, surrogate pairs and lone surrogates, raw control bytes, invalid UTF-8, number
  // forms around the int64 limit, wrong value types, case-folded and duplicated keys, trailing
  // text, non-object documents, deep nesting and an empty line.
  const std::vector<std::string> crafted = {
      R"({"type":"item.completed","item":{"type":"agent_message","text":"a\"b\\c\/d\b\f\n\r\t"}})",
      R"({"type":"x","item":{"text":"\u00e9\u001b[0m\ud83d\ude00 é 😀"}})",
      R"({"type":"x","item":{"text":"\ud83d"}})",
      R"({"type":"x","item":{"text":"\udc00x"}})",
      R"({"type":"x","item":{"text":"bad \x escape"}})",
      "{\"type\":\"x\",\"item\":{\"text\":\"raw\ttab\"}}",
      "{\"type\":\"x\",\"item\":{\"text\":\"bad \xff utf8\"}}",
      R"({"type":"x","item":{"exit_code":-0}})",
      R"({"type":"x","item":{"exit_code":007}})",
      R"({"type":"x","item":{"exit_code":1e2}})",
      R"({"type":"x","item":{"exit_code":9223372036854775807}})",
      R"({"type":"x","item":{"exit_code":9223372036854775808}})",
      R"({"type":"x","item":{"exit_code":"3"}})",
      R"({"type":"x","item":{"exit_code":true}})",
      R"({"type":"x","item":{"exit_code":null,"text":null}})",
      R"({"type":"x","item":null})",
      R"({"type":"x","item":[]})",
      R"({"type":"x","item":"text"})",
      R"({"type":7})",
      R"({"TYPE":"folded"})",
      R"({"Type":"a","type":"exact"})",
      R"({"type":"first","type":"second"})",
      R"({"type":"x","item":{"Text":"folded","text":"exact"}})",
      R"({"type":"error","error":{"message":" m "}})",
      R"({"type":"error","error":"s"})",
      R"({"type":"error","error":5})",
      R"({"type":"error","error":{"message":5}})",
      R"({"type":"x","usage":{"a":[1,2,{"b":[true,false,null,-1.5e3]}],"c":"d"}})",
      R"({"type":"x","extra":[1,2,]})",
      R"({"type":"x",})",
      R"({"type":"x"} trailing)",
      R"({"type":"x"}{"type":"y"})",
      R"(  { "type" : "spaced" , "item" : { "type" : "reasoning" , "text" : "t" } }  )",
      R"({})",
      R"(null)",
      R"([1])",
      R"("string")",
      R"({"type":"x","n":01})",
      R"({"type":"x","n":-})",
      R"({"type":"x","n":1.})",
      R"({"type":"x","deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
      R"({"type":"x","k\u0065y":1})",
      R"({"type":"x","item":{"type":"a","type":"b"}})",
      R"({"type":"x)",
      R"({"type")",
      "",
  };
  corpus.insert(corpus.end(), crafted.begin(), crafted.end());
  int fast_answers = 0;
  for (const auto& line : corpus) {
    CodexJsonEvent fast, strict;
    DecodeResult fr = DecodeCodexEventFast(line, fast);
    DecodeResult sr = DecodeCodexEventStrict(line, strict);
    // The strict reader never declines and the fast scanner never rejects. This split is what lets
    // a declined fast answer be handed on to the strict reader without losing a verdict.
    ASSERT_NE(sr, DecodeResult::kDeclined);
    ASSERT_NE(fr, DecodeResult::kUndecodable);
    // Lines the fast scanner declines are compared only through the combined decoder below.
    if (fr == DecodeResult::kDecoded) {
      fast_answers++;
      EXPECT_EQ(Describe(fr, fast), Describe(sr, strict)) << line;
    }
    CodexJsonEvent combined;
    // Holds for every line, whether or not the fast scanner answered.
    EXPECT_EQ(Describe(DecodeCodexEvent(line, combined), combined), Describe(sr, strict)) << line;
  }
  // The scanner must actually carry the common shapes.
  EXPECT_GT(fast_answers, 40);
  // Every fixture line must be taken by the fast path, except lines that carry an error object,
  // which are exempt from this check.
  for (const auto& line : FixtureLines()) {
    if (line.find("\"error\":{") != std::string::npos) continue;
    CodexJsonEvent e;
    EXPECT_EQ(DecodeCodexEventFast(line, e), DecodeResult::kDecoded) << line;
  }
}

}  // namespace
}  // namespace agent
