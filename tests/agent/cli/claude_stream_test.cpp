/*
 * Replays stream-json output of the CLI, from captured fixture files and from hand-built lines,
 * through ClaudeStreamWriter, and checks both the text it streams to its emitter and the
 * TurnResult it gives at the end. Feed is the common path: it writes the pieces in order, expects
 * each Write to report the whole piece, calls Close, and only then asks Outcome with the run's
 * failure and standard error. The tests cover captured runs, partial-message deltas, independence
 * from how bytes are split into writes, odd and broken lines, the order in which the outcome picks
 * its error text, the 1 MiB caps, overlong lines and a writer with no emitter.
 */
#include "agent/cli/claude_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "support/temp_dir.h"

namespace agent {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the writer made of one stream: the streamed text and the outcome.
struct Replay {
  // Every piece the writer passed to its emitter, concatenated in the order given.
  std::string streamed;
  TurnResult outcome;
};

// Feeds the pieces in order, closes, and takes the outcome for the given way
// the run ended.
Replay Feed(const std::vector<std::string_view>& pieces,
            const std::optional<std::string>& run_failure = std::nullopt,
            std::string_view stderr_text = "") {
  Replay replay;
  ClaudeStreamWriter writer([&replay](std::string_view d) { replay.streamed.append(d); });
  // Write reports the whole piece even when it drops or caps bytes, so a caller never sees a short
  // write.
  for (auto piece : pieces) EXPECT_EQ(writer.Write(piece), piece.size());
  // Close comes before Outcome so a last line without a line end is still read, as the
  // carriage-return case below relies on.
  writer.Close();
  replay.outcome = writer.Outcome(run_failure, stderr_text);
  return replay;
}

Replay FeedOne(std::string_view input, const std::optional<std::string>& run_failure = std::nullopt,
               std::string_view stderr_text = "") {
  return Feed({input}, run_failure, stderr_text);
}

std::string Fixture(const std::string& name) {
  // Fixtures live in the claude folder under TEST_FIXTURES_DIR, a path given to the build.
  return testutil::ReadFile(std::string(TEST_FIXTURES_DIR) + "/claude/" + name);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search restarts one byte past each match, so overlapping matches are counted: "aaa" holds
  // "aa" twice.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The subtype is always success here; the fields passed decide is_error and the result text, which
// shows that the subtype alone settles nothing.
std::string Result(std::string_view fields) {
  return R"({"type":"result","subtype":"success",)" + std::string(fields) + "}\n";
}

TEST(ClaudeStreamTest, CapturedRuns) {
  const std::string kApiError500 =
      "API Error: 500 Internal server error (mock). This is a server-side issue, usually "
      "temporary \xE2\x80\x94 try again in a moment. If it persists, check your inference gateway "
      "(127.0.0.1:35551).";
  struct Case {
    std::string file;
    std::optional<std::string> run_failure;  // from the recorded exit status
    std::string streamed;                    // exact, or the first line when lines > 0
    int lines;                               // the streamed line count when not exact
    std::string last_line;
    bool success;
    std::string content, error;
  } cases[] = {
      {"claude_mock_hello_stream_json.jsonl", std::nullopt, "Hello! How can I help you today?\n", 0,
       "", true, "Hello! How can I help you today?", ""},
      {"claude_mock_bash_stream_json_acceptEdits.jsonl", std::nullopt,
       "I'll run the command.\n$ echo conformance-cmd-output\nconformance-cmd-output\n"
       "I ran the command and it printed conformance-cmd-output.\n",
       0, "", true, "I ran the command and it printed conformance-cmd-output.", ""},
      {"claude_mock_bashask_stream_json_acceptEdits.jsonl", std::nullopt,
       "I'll run the command.\n$ python3 -c 'print(\"conformance-cmd-output\")'\n"
       "Permission denied: This command requires approval\nThe tool call did not succeed.\n"
       "Denied tool call: $ python3 -c 'print(\"conformance-cmd-output\")'\n",
       0, "", true, "The tool call did not succeed.", ""},
      {"claude_mock_bashask_stream_json_skip_perms_IS_SANDBOX.jsonl", std::nullopt,
       "I'll run the command.\n$ python3 -c 'print(\"conformance-cmd-output\")'\n"
       "conformance-cmd-output\nI ran the command and it printed conformance-cmd-output.\n",
       0, "", true, "I ran the command and it printed conformance-cmd-output.", ""},
      {"claude_mock_edit_stream_json_acceptEdits.jsonl", std::nullopt,
       "I'll create the file.\nWrite hello.txt\nFile created successfully at: <CWD>/hello.txt "
       "(file state is current in your context \xE2\x80\x94 no need to Read it back)\n"
       "I created hello.txt.\n",
       0, "", true, "I created hello.txt.", ""},
      {"claude_mock_think_stream_json_acceptEdits.jsonl", std::nullopt,
       "Hello! I thought about it first.\n", 0, "", true, "Hello! I thought about it first.", ""},
      // Killed by a time-out during the retries: no result line at all.
      {"claude_mock_500_stream_json_acceptEdits.jsonl", "exit status 124",
       "Claude: API request failed (500 server_error); retry 1/10 in 0.6 s\n", 8,
       "Claude: API request failed (500 server_error); retry 8/10 in 39.8 s", false, "",
       "exit status 124"},
      // The CLI gave up: "success" as subtype, but is_error.
      {"claude_mock_long_500_stream_json_acceptEdits.jsonl", "exit status 1",
       "Claude: API request failed (500 server_error); retry 1/10 in 0.6 s\n", 11,
       "Claude: " + kApiError500, false, kApiError500, kApiError500},
      {"claude_mock_long_401_stream_json.jsonl", "exit status 1",
       "Claude: API request failed (401 authentication_failed); retry 1/10 in 0.6 s\n", 11,
       "Claude: Invalid API key \xC2\xB7 Fix external API key", false,
       "Invalid API key \xC2\xB7 Fix external API key",
       "Invalid API key \xC2\xB7 Fix external API key"},
      {"claude_x_long_stream_json_key.jsonl", "exit status 1",
       "Claude: API request failed (unknown); retry 1/10 in 0.6 s\n", 11,
       "Claude: API Error: Can't reach the API server \xE2\x80\x94 check your internet or DNS "
       "(ENOTFOUND)",
       false,
       "API Error: Can't reach the API server \xE2\x80\x94 check your internet or DNS (ENOTFOUND)",
       "API Error: Can't reach the API server \xE2\x80\x94 check your internet or DNS (ENOTFOUND)"},
  };
  for (const auto& c : cases) {
    Replay r = FeedOne(Fixture(c.file), c.run_failure);
    // A run that retried streams many lines, so only its first line, last whole line and line
    // count are checked: the killed run streams 8 retry lines and, having no result line, takes
    // the run failure as its error.
    if (c.lines == 0) {
      EXPECT_EQ(r.streamed, c.streamed) << c.file;
    } else {
      EXPECT_THAT(r.streamed, StartsWith(c.streamed)) << c.file;
      // The leading line end makes the last line match as a whole line, not as the tail of a
      // longer one.
      EXPECT_THAT(r.streamed, EndsWith("\n" + c.last_line + "\n")) << c.file;
      EXPECT_EQ(Count(r.streamed, "\n"), static_cast<size_t>(c.lines)) << c.file << r.streamed;
    }
    EXPECT_EQ(r.outcome.success, c.success) << c.file;
    EXPECT_EQ(r.outcome.content, c.content) << c.file;
    EXPECT_EQ(r.outcome.error_message, c.error) << c.file;
  }
}

// With --include-partial-messages every block is spelled out in deltas and
// then arrives whole: the text must still appear once.
TEST(ClaudeStreamTest, PartialMessagesNeverDuplicateText) {
  struct Case {
    std::string plain, partial;
    std::vector<std::string> texts;
  } cases[] = {
      {"claude_mock_bash_stream_json_acceptEdits.jsonl",
       "claude_mock_bash_partial_stream_json_acceptEdits.jsonl",
       {"I'll run the command.", "echo conformance-cmd-output",
        "I ran the command and it printed conformance-cmd-output."}},
      {"claude_mock_think_stream_json_acceptEdits.jsonl",
       "claude_mock_think_partial_stream_json_acceptEdits.jsonl",
       {"Hello! I thought about it first."}},
  };
  for (const auto& c : cases) {
    std::string partial_input = Fixture(c.partial);
    // Proves the partial capture really holds delta events, so the comparison cannot pass on two
    // plain captures.
    ASSERT_THAT(partial_input, HasSubstr("\"stream_event\"")) << c.partial;
    Replay plain = FeedOne(Fixture(c.plain));
    Replay partial = FeedOne(partial_input);
    // Deltas stream nothing; only the whole blocks that follow them do, so both captures stream
    // the same text.
    EXPECT_EQ(partial.streamed, plain.streamed) << c.partial;
    for (const auto& text : c.texts) {
      // Each text exactly once shows that a delta and its whole block are never both streamed.
      EXPECT_EQ(Count(partial.streamed, text), 1u) << c.partial << ": " << text;
    }
    EXPECT_EQ(partial.outcome.content, plain.outcome.content) << c.partial;
    EXPECT_TRUE(partial.outcome.success) << c.partial;
  }
}

TEST(ClaudeStreamTest, OutputDoesNotDependOnHowTheBytesAreSplit) {
  // A short capture with a tool use, a refusal and the refusal's end line,
  // after its init line (3.5 KB the writer only takes the directory from),
  // which keeps the thousands of replays quick under the sanitizers.
  std::string capture = Fixture("claude_mock_bashask_stream_json_acceptEdits.jsonl");
  // Everything after the first line end, which drops the init line; the assertion below shows that
  // dropping it changes none of the streamed text.
  const std::string input = capture.substr(capture.find('\n') + 1);
  const Replay whole = FeedOne(input);
  ASSERT_EQ(whole.streamed, FeedOne(capture).streamed);
  ASSERT_THAT(whole.streamed, HasSubstr("Denied tool call: "));
  std::string_view view(input);
  // at runs up to input.size() itself, so both an empty first piece and an empty second piece are
  // tried, and every split point must give the same stream, content and success as one write.
  for (size_t at = 0; at <= input.size(); at++) {
    Replay split = Feed({view.substr(0, at), view.substr(at)});
    ASSERT_EQ(split.streamed, whole.streamed) << "split at " << at;
    ASSERT_EQ(split.outcome.content, whole.outcome.content) << "split at " << at;
    ASSERT_EQ(split.outcome.success, whole.outcome.success) << "split at " << at;
  }
  std::vector<std::string_view> bytes;
  // One Write per byte, the finest split possible, so every line is put together across many
  // writes.
  for (size_t i = 0; i < input.size(); i++) bytes.push_back(view.substr(i, 1));
  Replay byte_by_byte = Feed(bytes);
  EXPECT_EQ(byte_by_byte.streamed, whole.streamed);
  EXPECT_EQ(byte_by_byte.outcome.content, whole.outcome.content);
}

// Every case ends with the CLI's exit status 0 and an empty standard error.
TEST(ClaudeStreamTest, OddBrokenAndEdgeLines) {
  // The closing result that most cases end with, success with content "done", so each case's own
  // line is judged apart from the outcome.
  const std::string ok = Result(R"("is_error":false,"result":"done")");
  // Sets the working directory /w/proj, which makes the Edit path in the tool lines case show as
  // src/a.cc while /elsewhere/b.txt stays absolute.
  const std::string init = R"({"type":"system","subtype":"init","cwd":"/w/proj"})"
                           "\n";
  // One tool_use block with id "t"; input is inserted as raw JSON text, unquoted, so a caller can
  // pass any kind of value, 7 for a command included.
  auto tool = [](std::string_view name, std::string_view input) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":")" +
           std::string(name) + R"(","input":)" + std::string(input) + "}]}}\n";
  };
  // fields are spliced in after tool_use_id; id defaults to "t" so the result pairs with the tool
  // lambda's block.
  auto tool_result = [](std::string_view fields, std::string_view id = "t") {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" +
           std::string(id) + "\"," + std::string(fields) + "}]}}\n";
  };
  // t goes inside a JSON string without escaping, so callers pass only text that needs none;
  // invalid bytes pass through to test the U+FFFD repair.
  auto text = [](std::string_view t) {
    return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(t) +
           "\"}]}}\n";
  };
  // 300 characters where the stream shows only the first 200 followed by the cut marker.
  const std::string long_command(300, 'c');
  // 5000 bytes where the stream shows 4096 and then notes the rest: 5000 - 4096 = 904 more bytes.
  const std::string long_output(5000, 'o');
  // In the repeated keys case the exact "message" wins over "Message" and "text":"new" over
  // "Text", and for the result the exact "errors" wins over "Errors", the last of its two forms,
  // ["b"," c "], giving "b; c" once trimmed and joined.
  struct Case {
    std::string name, input, streamed;
    // A result whose is_error is the string "true" counts as no result at all, so the outcome
    // fails with kClaudeNoResult even though text was seen.
    bool success;
    // Without a result member the content is the text blocks seen joined by a blank line,
    // "one\n\ntwo", while the stream joins them with one line end; an empty result member stays
    // empty rather than falling back to the text.
    std::string content, error;
  } cases[] = {
      {"nothing at all", "", "", false, "", kClaudeNoResult},
      {"blank lines", "\n  \n\t\r\n", "", false, "", kClaudeNoResult},
      {"lines that are not JSON objects are streamed as they are, trimmed",
       "  plain text \t\n[1,2]\n\"s\"\n42\nnull\n{\"type\":\n" + text("kept") + ok,
       "plain text\n[1,2]\n\"s\"\n42\nnull\n{\"type\":\nkept\n", true, "done", ""},
      {"objects that fail to decode are events, not text",
       R"({"type":5})"
       "\n"
       R"({"type":"system","subtype":"init","cwd":7})"
       "\n" +
           ok,
       "", true, "done", ""},
      {"unknown kinds and partial messages stream nothing",
       R"({"type":"mystery","text":"x"})"
       "\n"
       R"({"type":"system","subtype":"status","status":"requesting"})"
       "\n"
       R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":5})"
       "\n"
       R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})"
       "\n" +
           ok,
       "", true, "done", ""},
      {"a wrong kind fails the line",
       R"({"type":"assistant","message":{"content":7}})"
       "\n" +
           text("next") + ok,
       "next\n", true, "done", ""},
      {"a wrong block is left out alone",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":5},{"type":"text","text":"b"},"s"]}})"
       "\n" +
           ok,
       "b\n", true, "done", ""},
      {"text given as one string",
       R"({"type":"assistant","message":{"content":"whole"}})"
       "\n" +
           ok,
       "whole\n", true, "done", ""},
      {"keys match regardless of case",
       R"({"TYPE":"assistant","Message":{"Content":[{"Type":"text","Text":"  cased  "}]}})"
       "\n" +
           ok,
       "cased\n", true, "done", ""},
      // Repeated keys: the last exact one counts, else the last in another case.
      {"repeated keys",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"old"}]},"Message":{"content":"folded"},"message":{"content":7,"content":[{"type":"text","text":"new","Text":"no"}]}})"
       "\n"
       R"({"type":"result","is_error":true,"Errors":["folded"],"errors":["a"],"errors":["b"," c "]})"
       "\n",
       "new\nClaude: b; c\n", false, "new", "b; c"},
      {"carriage returns and a last line without line end",
       text("crlf").substr(0, text("crlf").size() - 1) + "\r\n" + ok.substr(0, ok.size() - 1),
       "crlf\n", true, "done", ""},
      {"invalid UTF-8 is replaced", text("a\xff") + ok, "a\xEF\xBF\xBD\n", true, "done", ""},
      {"deep nesting is undecodable, not a crash",
       "{\"type\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n" + ok, "", true,
       "done", ""},
      {"is_error of the wrong kind: no result",
       text("said") + Result(R"("is_error":"true","result":"x")"), "said\n", false, "said",
       kClaudeNoResult},
      {"an error result, whatever its subtype",
       text("first") + text("second") + Result(R"("is_error":true,"result":" it broke ")"),
       "first\nsecond\nClaude: it broke\n", false, "first\n\nsecond", "it broke"},
      {"the error's text from errors",
       text("a") +
           R"({"type":"result","subtype":"error_max_turns","is_error":true,"errors":[" too many turns ",3,"again"]})"
           "\n",
       "a\nClaude: too many turns; again\n", false, "a", "too many turns; again"},
      {"an error result without any text",
       R"({"type":"result","subtype":"error_during_execution","is_error":true})"
       "\n",
       "", false, "", "claude reported an error (error_during_execution)"},
      {"a result without a result member answers with the text seen",
       text("one") + text("two") + Result(R"("is_error":false)"), "one\ntwo\n", true, "one\n\ntwo",
       ""},
      {"an empty result text stays empty", text("one") + Result(R"("is_error":false,"result":"")"),
       "one\n", true, "", ""},
      {"the last result counts", Result(R"("is_error":true,"result":"early")") + text("later") + ok,
       "Claude: early\nlater\n", true, "done", ""},
      {"thinking alone is streamed at the end",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":" hmm "}]}})"
       "\n" +
           tool("Read", R"({"file_path":"/x"})") + ok,
       "Read /x\nThinking: hmm\n", true, "done", ""},
      {"thinking is not streamed when text came",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm"}]}})"
       "\n" +
           text("answer") + ok,
       "answer\n", true, "done", ""},
      {"a subagent's text is progress, not the answer",
       R"({"type":"assistant","parent_tool_use_id":"p","message":{"content":[{"type":"text","text":"sub"}]}})"
       "\n" +
           text("main"),
       "sub\nmain\n", false, "main", kClaudeNoResult},
      {"the CLI's API error text is marked and not repeated by the result",
       R"({"type":"assistant","is_api_error_message":true,"message":{"content":[{"type":"text","text":"API Error: x"}]}})"
       "\n" +
           Result(R"("is_error":true,"result":"API Error: x")"),
       "Claude: API Error: x\n", false, "API Error: x", "API Error: x"},
      {"tool lines",
       init + tool("Edit", R"({"file_path":"/w/proj/src/a.cc","old_string":"x"})") +
           tool("Write", R"({"file_path":"/elsewhere/b.txt","content":"x"})") +
           tool("Grep", R"({"pattern":"TODO","path":"/w/proj"})") +
           tool("Task", R"({"description":"Find bugs","prompt":"long"})") +
           tool("TodoWrite", R"({"todos":[{"content":"x"}]})") +
           tool("mcp__x__y", R"({"n":1,"what":"thing"})") +
           tool("Bash", R"({"command":"cd a &&\n  make","description":"d"})") +
           tool("Bash", R"({"command":")" + long_command + "\"}") +
           tool("Bash", R"({"command":7})") + tool("", "{}") + ok,
       "Edit src/a.cc\nWrite /elsewhere/b.txt\nGrep TODO\nTask Find bugs\nTodoWrite\n"
       "mcp__x__y thing\n$ cd a && \xE2\x80\xA6\n$ " +
           std::string(200, 'c') + " \xE2\x80\xA6\nBash\ntool\n",
       true, "done", ""},
      {"tool results",
       tool_result(R"("content":" out ","is_error":false)") +
           tool_result(R"("content":"Exit code 2","is_error":true)") +
           tool_result(
               R"("content":[{"type":"text","text":"p1"},{"type":"image"},{"type":"text","text":"p2"}])") +
           tool_result(R"("content":"","is_error":true)") + tool_result(R"("content":"")") +
           tool_result(R"("content":")" + long_output + "\"") + ok,
       "out\nTool error: Exit code 2\np1\np2\nTool error\n" + std::string(4096, 'o') +
           "\n\xE2\x80\xA6 (904 more bytes)\n",
       true, "done", ""},
      {"a refusal marks its tool result; the result names it at the end",
       tool("Bash", R"({"command":"rm -rf x"})") +
           R"({"type":"system","subtype":"permission_denied","tool_use_id":"t","message":"needs approval"})"
           "\n" +
           tool_result(R"("content":"needs approval","is_error":true)") +
           tool_result(R"("content":"other","is_error":true)", "u") +
           Result(
               R"("is_error":false,"result":"done","permission_denials":[{"tool_name":"Bash","tool_input":{"command":"rm -rf x"}},{"tool_name":"Write","tool_input":{"file_path":"/a"}},7])"),
       "$ rm -rf x\nPermission denied: needs approval\nTool error: other\n"
       "Denied tool call: $ rm -rf x\nDenied tool call: Write /a\n",
       true, "done", ""},
      {"API retries",
       R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"retry_delay_ms":1191,"error_status":529,"error":"overloaded"})"
       "\n"
       R"({"type":"system","subtype":"api_retry","attempt":3,"retry_delay_ms":12.5,"error_status":null})"
       "\n"
       R"({"type":"system","subtype":"api_retry","retry_delay_ms":1e300})"
       "\n"
       R"({"type":"system","subtype":"api_retry","attempt":"4"})"
       "\n" +
           ok,
       "Claude: API request failed (529 overloaded); retry 2/10 in 1.2 s\n"
       "Claude: API request failed; retry 3 in 0.0 s\nClaude: API request failed; retry\n",
       true, "done", ""},
  };
  // In the API retries case 1191 ms shows as 1.2 s and 12.5 ms as 0.0 s, a null status and absent
  // error leave out the parenthesis, a 1e300 delay leaves out the delay, and an attempt given as
  // the text "4" drops the line.
  for (const auto& c : cases) {
    Replay r = FeedOne(c.input);
    EXPECT_EQ(r.streamed, c.streamed) << c.name;
    EXPECT_EQ(r.outcome.success, c.success) << c.name;
    EXPECT_EQ(r.outcome.content, c.content) << c.name;
    EXPECT_EQ(r.outcome.error_message, c.error) << c.name;
  }
}

// Standard error first, then the result's error text, then the run's own
// failure, then the missing result.
TEST(ClaudeStreamTest, OutcomeOfTheRun) {
  // Text streamed before a successful result, so the content is the result's "answer", not the
  // text seen.
  const std::string answered =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"partial"}]}})"
      "\n" +
      Result(R"("is_error":false,"result":"answer")");
  // An error result with no text before it, so the content stays empty.
  const std::string failed = Result(R"("is_error":true,"result":"API Error: gone")");
  // Text and then nothing: the stream ends without a result line.
  const std::string cut =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"partial"}]}})"
      "\n";
  // The error text is picked in order: standard error trimmed, else the result's error text, else
  // the run's failure, else kClaudeNoResult; plain lines on standard output stand in for standard
  // error, the last one winning, so "  second line  " gives "second line". On a clean exit with an
  // answer, standard error is ignored.
  struct Case {
    std::string name, input;
    std::optional<std::string> run_failure;
    std::string stderr_text;
    bool success;
    std::string content, error;
  } cases[] = {
      {"answered", answered, std::nullopt, "", true, "answer", ""},
      {"answered with noise on stderr", answered, std::nullopt, " warn \n", true, "answer", ""},
      {"answered but exit 1", answered, "exit status 1", "", false, "answer", "exit status 1"},
      {"answered but exit 1 with stderr", answered, "exit status 1", " boom \n", false, "answer",
       "boom"},
      {"error result, exit 1", failed, "exit status 1", "", false, "", "API Error: gone"},
      {"error result, exit 0", failed, std::nullopt, "", false, "", "API Error: gone"},
      {"error result with stderr", failed, "exit status 1", "why\n", false, "", "why"},
      {"no result, exit 0", cut, std::nullopt, "", false, "partial", kClaudeNoResult},
      {"no result, exit 2", cut, "exit status 2", "", false, "partial", "exit status 2"},
      {"no result, killed", cut, "signal: killed", "", false, "partial", "signal: killed"},
      {"no result, stderr", cut, "exit status 1",
       "Error: When using --print, --output-format=stream-json requires --verbose\n", false,
       "partial", "Error: When using --print, --output-format=stream-json requires --verbose"},
      // A launcher's own complaint, on standard output.
      {"no result, plain lines", cut + "env: 'node': No such file\n  second line  \n",
       "exit status 127", "", false, "partial", "second line"},
      {"no result, plain lines, exit 0", "warming up\n", std::nullopt, "", false, "", "warming up"},
      {"no result, plain lines and stderr", "warming up\n", "exit status 1", "why\n", false, "",
       "why"},
      {"error result after plain lines", "noise\n" + failed, "exit status 1", "", false, "",
       "API Error: gone"},
      {"answered after plain lines, exit 1", "noise\n" + answered, "exit status 1", "", false,
       "answer", "exit status 1"},
      {"answered after plain lines", "noise\n" + answered, std::nullopt, "", true, "answer", ""},
  };
  for (const auto& c : cases) {
    Replay r = FeedOne(c.input, c.run_failure, c.stderr_text);
    EXPECT_EQ(r.outcome.success, c.success) << c.name;
    EXPECT_EQ(r.outcome.content, c.content) << c.name;
    EXPECT_EQ(r.outcome.error_message, c.error) << c.name;
  }
}

// Four 400 KiB lines make 1600 KiB, more than the 1 MiB stream cap, so the stream stops exactly at
// 1 << 20 bytes partway through the third line, and the retry line after it is not streamed.
TEST(ClaudeStreamTest, StreamedAndKeptTextStopAtOneMiB) {
  const std::string big(400 * 1024, 'x');
  const std::string line =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + big + "\"}]}}\n";
  std::vector<std::string_view> pieces(4, line);
  const std::string after = R"({"type":"system","subtype":"api_retry","attempt":1})"
                            "\n";
  pieces.push_back(after);
  Replay r = Feed(pieces, "exit status 1");
  ASSERT_EQ(r.streamed.size(), 1u << 20);
  // The first block is streamed with one line end after it.
  EXPECT_EQ(r.streamed.substr(0, big.size() + 1), big + "\n");
  EXPECT_EQ(r.streamed.find("retry"), std::string::npos);
  // No result: the answer is the text seen, kept up to 1 MiB.
  ASSERT_EQ(r.outcome.content.size(), 1u << 20);
  // In the content, blocks are joined by a blank line, so right after the first 400 KiB block come
  // two line ends.
  EXPECT_EQ(r.outcome.content.substr(big.size(), 2), "\n\n");

  // 10 bytes over 1 MiB: the result text is kept to its first 1 MiB and the run still succeeds.
  const std::string huge((1 << 20) + 10, 'r');
  Replay answered = FeedOne(Result(R"("is_error":false,"result":")" + huge + "\""));
  EXPECT_EQ(answered.outcome.content, huge.substr(0, 1 << 20));
  EXPECT_TRUE(answered.outcome.success);
}

TEST(ClaudeStreamTest, OverlongLineIsDroppedWholeAndLaterLinesStillWork) {
  Replay r;
  ClaudeStreamWriter writer([&r](std::string_view d) { r.streamed.append(d); });
  const std::string chunk(1 << 20, 'y');
  writer.Write(R"({"type":"assistant","message":{"content":[{"type":"text","text":")");
  // kMaxEventLine / 1 MiB + 2 chunks of 1 MiB make the line longer than kMaxEventLine whatever its
  // value.
  for (size_t i = 0; i < kMaxEventLine / chunk.size() + 2; i++) writer.Write(chunk);
  writer.Write("\"}]}}\n" + Result(R"("is_error":false,"result":"fine")"));
  writer.Close();
  // The overlong line is dropped whole, with no part of it streamed, yet the result after its line
  // end is still read.
  EXPECT_EQ(r.streamed, "");
  TurnResult outcome = writer.Outcome(std::nullopt, "");
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.content, "fine");
}

TEST(ClaudeStreamTest, WithoutAnEmitterTheOutcomeIsStillMade) {
  // A null emitter streams nothing but still builds the outcome.
  ClaudeStreamWriter writer(nullptr);
  writer.Write(Fixture("claude_mock_bash_stream_json_acceptEdits.jsonl"));
  writer.Close();
  // A second Close is allowed and changes nothing.
  writer.Close();
  TurnResult outcome = writer.Outcome(std::nullopt, "");
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.content, "I ran the command and it printed conformance-cmd-output.");
}

}  // namespace
}  // namespace agent
