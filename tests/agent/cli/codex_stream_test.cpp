/*
 * Tests CodexJsonStreamWriter, which accepts the Codex CLI's JSONL output in chunks of any size
 * and decodes each complete line. It streams readable text through a ChunkEmitter and keeps the
 * agent's answer for Result(). Feed drives one writer with a single Write and then a Close. The
 * cases cover trimming, which event kinds print, raw echo of lines that fail to decode, lines
 * split across writes, the 1 MiB caps, and dropping an over-long pending line.
 */
#include "agent/cli/codex_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace agent {
namespace {

// Each emitted chunk is kept separately, so tests can check chunk boundaries as well as the joined
// text. The lambda captures this, so the Capture must outlive any writer holding the emitter.
struct Capture {
  std::vector<std::string> pieces;
  ChunkEmitter emitter() {
    return [this](std::string_view d) { pieces.emplace_back(d); };
  }
  std::string joined() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
};

// Feeds the whole input in one write, then closes.
std::pair<std::string, std::string> Feed(const std::string& input) {
  Capture capture;
  CodexJsonStreamWriter writer(capture.emitter());
  // Write must report the whole input as consumed.
  EXPECT_EQ(writer.Write(input), input.size());
  // Close handles a final line that has no newline, as the "last line without newline" case shows.
  writer.Close();
  return {capture.joined(), writer.Result()};
}

// The result keeps agent messages only, trimmed, skipping blank ones and joining the rest with a
// blank line. For example, " first ", "  " and "second" give the result "first\n\nsecond" and the
// stream "first\nsecond\n". An agent_message with no text adds nothing, so "answer" stays the
// result.
TEST(CodexStreamTest, EventTable) {
  struct Case {
    std::string name, input, streamed, result;
  } cases[] = {
      {"blank lines", "\n   \n\t\r\n", "", ""},
      {"plain text is streamed back trimmed", "  not json \r\n", "not json\n", ""},
      {"crlf is trimmed before decoding",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})"
       "\r\n",
       "hi\n", "hi"},
      {"exit_code as a string fails to decode",
       R"({"type":"item.completed","item":{"type":"command_execution","exit_code":"1"}})"
       "\n",
       R"({"type":"item.completed","item":{"type":"command_execution","exit_code":"1"}})"
       "\n",
       ""},
      {"fractional exit_code fails to decode",
       R"({"type":"x","item":{"exit_code":1.5}})"
       "\n",
       R"({"type":"x","item":{"exit_code":1.5}})"
       "\n",
       ""},
      {"item that is not an object fails to decode",
       R"({"type":"x","item":"s"})"
       "\n",
       R"({"type":"x","item":"s"})"
       "\n",
       ""},
      {"a JSON array is not an event", "[1,2]\n", "[1,2]\n", ""},
      {"no field of one event carries over to the next",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":"out","exit_code":2}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"command_execution"}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"answer"}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message"}})"
       "\n"
       R"({"type":"item.completed","item":{"text":"stray","text":"repeated"}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"reasoning"}})"
       "\n",
       "out\nCommand exited with code 2\nanswer\n", "answer"},
      {"JSON null is an empty event", "null\n", "", ""},
      {"command start trimmed",
       R"({"type":"item.started","item":{"type":"command_execution","command":"  ls -l  "}})"
       "\n",
       "$ ls -l\n", ""},
      {"other item started",
       R"({"type":"item.started","item":{"type":"reasoning","text":"x"}})"
       "\n",
       "", ""},
      {"command output, exit 0",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":"out\n","exit_code":0}})"
       "\n",
       "out\n", ""},
      {"command output, no exit code",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":"out","exit_code":null}})"
       "\n",
       "out\n", ""},
      {"command output, exit 2",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":"out","exit_code":2}})"
       "\n",
       "out\nCommand exited with code 2\n", ""},
      {"empty output, exit -1",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":" ","exit_code":-1}})"
       "\n",
       "Command exited with code -1\n", ""},
      {"two agent messages",
       R"({"type":"item.completed","item":{"type":"agent_message","text":" first "}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"  "}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"second"}})"
       "\n",
       "first\nsecond\n", "first\n\nsecond"},
      {"reasoning streamed only",
       R"({"type":"item.completed","item":{"type":"reasoning","text":"**think**"}})"
       "\n",
       "**think**\n", ""},
      {"error message direct",
       R"({"type":"error","message":" boom "})"
       "\n",
       "Codex: boom\n", ""},
      {"error object member",
       R"({"type":"error","message":" ","error":{"message":" inner "}})"
       "\n",
       "Codex: inner\n", ""},
      {"error string",
       R"({"type":"turn.failed","error":"text"})"
       "\n",
       "Codex: text\n", ""},
      {"error with neither",
       R"({"type":"error","error":{"code":1}})"
       "\n",
       "", ""},
      {"error null",
       R"({"type":"turn.failed","error":null})"
       "\n",
       "", ""},
      {"keys match regardless of case, exact wins",
       R"({"TYPE":"item.completed","Item":{"Type":"agent_message","text":"a","TEXT":"b"}})"
       "\n",
       "a\n", "a"},
      {"unknown types",
       R"({"type":"turn.completed","usage":{}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"file_change","text":"x"}})"
       "\n",
       "", ""},
      {"last line without newline",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"end"}})", "end\n", "end"},
      {"trailing blank partial line dropped", "x\n   ", "x\n", ""},
      {"invalid UTF-8 is replaced, not fatal",
       "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\xff\"}}\n",
       "a\xEF\xBF\xBD\n", "a\xEF\xBF\xBD"},
  };
  // Feed builds a fresh writer for each case, so no state crosses cases.
  for (const auto& c : cases) {
    auto [streamed, result] = Feed(c.input);
    EXPECT_EQ(streamed, c.streamed) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

// A partial line is held back until its newline arrives. A Write that completes it and also
// carries a whole second line emits both, in order.
TEST(CodexStreamTest, LinesSplitAcrossWritesAreHandledOnceAtTheirNewline) {
  Capture capture;
  CodexJsonStreamWriter writer(capture.emitter());
  std::string line = R"({"type":"item.completed","item":{"type":"agent_message","text":"one"}})";
  writer.Write(line.substr(0, 10));
  writer.Write(line.substr(10, 20));
  // After 30 bytes and no newline, nothing has been emitted yet.
  EXPECT_TRUE(capture.pieces.empty());
  writer.Write(line.substr(30) + "\n" +
               R"({"type":"error","message":"two"})"
               "\n");
  EXPECT_EQ(capture.pieces, (std::vector<std::string>{"one\n", "Codex: two\n"}));
  writer.Close();
  // A second Close must emit nothing further and leave Result unchanged.
  writer.Close();
  EXPECT_EQ(capture.pieces.size(), 2u);
  EXPECT_EQ(writer.Result(), "one");
}

// Reasoning items print as their bold heading, commands print as "$ command" followed by output
// and any non-zero exit line, and file changes print nothing.
TEST(CodexStreamTest, RealCapturedStreams) {
  struct Case {
    std::string file, streamed, result;
  } cases[] = {
      {"codex_mock_hello.jsonl", "**Greeting the user**\nHello! How can I help you today?\n",
       "Hello! How can I help you today?"},
      {"codex_mock_cmd.jsonl",
       "**Running a command**\n$ /bin/bash -lc 'echo hello'\nhello\n"
       "I ran `echo hello` and it printed hello.\n",
       "I ran `echo hello` and it printed hello."},
      {"codex_mock_cmd_fail.jsonl",
       "$ /bin/bash -lc 'echo to-stdout; echo to-stderr >&2; exit 3'\nto-stdout\nto-stderr\n"
       "Command exited with code 3\nDone.\n",
       "Done."},
      {"codex_mock_patch.jsonl", "Done.\n", "Done."},
  };
  for (const auto& c : cases) {
    auto [streamed, result] =
        Feed(testutil::ReadFile(std::string(TEST_FIXTURES_DIR) + "/codex/" + c.file));
    EXPECT_EQ(streamed, c.streamed) << c.file;
    EXPECT_EQ(result, c.result) << c.file;
  }
  // The 401 fixture yields only "Codex:" retry and error lines, seven of them, and no answer.
  auto [streamed, result] =
      Feed(testutil::ReadFile(std::string(TEST_FIXTURES_DIR) + "/codex/codex_mock_401.jsonl"));
  EXPECT_THAT(streamed, ::testing::StartsWith("Codex: Reconnecting... 1/5 (unexpected status 401"));
  EXPECT_THAT(streamed, ::testing::EndsWith("/c401/responses\n"));
  EXPECT_EQ(std::count(streamed.begin(), streamed.end(), '\n'), 7);
  EXPECT_EQ(result, "");
}

// Four messages of 409,600 bytes each exceed 1,048,576 bytes. The streamed cap therefore falls
// inside the third message, and the later error line is never emitted.
TEST(CodexStreamTest, StreamAndResultCapsAtOneMiB) {
  Capture capture;
  CodexJsonStreamWriter writer(capture.emitter());
  const std::string big(400 * 1024, 'x');
  std::string line =
      R"({"type":"item.completed","item":{"type":"agent_message","text":")" + big + "\"}}\n";
  for (int i = 0; i < 4; i++) writer.Write(line);
  writer.Write(R"({"type":"error","message":"after"})"
               "\n");
  writer.Close();
  std::string streamed = capture.joined();
  ASSERT_EQ(streamed.size(), 1u << 20);
  // The first message, plus its newline of 409,601 bytes in all, arrives intact.
  EXPECT_EQ(streamed.substr(0, big.size() + 1), big + "\n");
  EXPECT_EQ(streamed.find("after"), std::string::npos);
  std::string result = writer.Result();
  ASSERT_EQ(result.size(), 1u << 20);
  // The result cap is separate from the stream cap. The blank-line separator sits right after the
  // first message, at offset 409,600.
  EXPECT_EQ(result.substr(big.size(), 2), "\n\n");
}

// A million nested brackets must make decoding fail rather than exhaust the stack. The line, about
// 2 MB long, is then echoed raw and cut at the 1 MiB cap.
TEST(CodexStreamTest, DeeplyNestedFieldIsUndecodableNotACrash) {
  const size_t depth = 1000000;
  std::string line = "{\"type\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto [streamed, result] = Feed(line + "\n");
  EXPECT_EQ(streamed.substr(0, 12), line.substr(0, 12));
  EXPECT_EQ(streamed.size(), 1u << 20);  // streamed back, up to the cap
  EXPECT_EQ(result, "");
}

TEST(CodexStreamTest, NoEmitterStillCollectsResult) {
  // A null emitter is accepted; text is not streamed, but the answer is still collected.
  CodexJsonStreamWriter writer(nullptr);
  writer.Write(R"({"type":"item.completed","item":{"type":"agent_message","text":"kept"}})"
               "\n");
  writer.Close();
  EXPECT_EQ(writer.Result(), "kept");
}

TEST(CodexStreamTest, OverlongLineIsDroppedWholeAndLaterLinesStillWork) {
  Capture capture;
  CodexJsonStreamWriter writer(capture.emitter());
  std::string chunk(1 << 20, 'y');
  writer.Write("{\"type\":\"error\",\"message\":\"");
  // kMaxCodexPendingLine divided by 1 MiB, plus 2 chunks, always pushes the pending line past the
  // limit.
  for (size_t i = 0; i < kMaxCodexPendingLine / chunk.size() + 2; i++) writer.Write(chunk);
  writer.Write(
      "\"}\n"
      R"({"type":"error","message":"next"})"
      "\n");
  writer.Close();
  // The oversized line leaves no trace, not even a truncated echo, and the line after it decodes
  // normally.
  EXPECT_EQ(capture.pieces, (std::vector<std::string>{"Codex: next\n"}));
}

}  // namespace
}  // namespace agent
