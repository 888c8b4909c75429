// The memory a Claude stream costs: lines of the largest size the writer
// takes, each of a million small values, must neither take the agent to
// hundreds of MiB nor leave it there after the turn. Measured on the
// process's resident memory, so only in builds without sanitizers (which
// keep freed memory on purpose); under them the lines are still read.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "agent/cli/claude_stream.h"

namespace agent {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A figure of /proc/self/status in KiB, or -1.
long StatusKiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Makes the peak resident size start again from the current one.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// One event line just under the longest the writer takes: head, then item
// repeated, then tail.
std::string BigLine(const std::string& head, const std::string& item, const std::string& tail) {
  std::string line = head;
  const size_t room = kMaxEventLine - head.size() - tail.size() - 1;
  while (line.size() + item.size() + 1 < room) {
    if (line.size() > head.size()) line += ',';
    line += item;
  }
  return line + tail + "\n";
}

// A million distinct short keys.
std::string ManyKeys(const std::string& head, const std::string& tail) {
  std::string line = head;
  const size_t room = kMaxEventLine - head.size() - tail.size() - 1;
  char key[32];
  for (unsigned i = 0;; i++) {
    int n = std::snprintf(key, sizeof key, "%s\"%x\":0", i == 0 ? "" : ",", i);
    if (line.size() + static_cast<size_t>(n) >= room) break;
    line.append(key, static_cast<size_t>(n));
  }
  return line + tail + "\n";
}

TEST(ClaudeStreamMemoryTest, LinesOfAMillionValuesStayBoundedAndAreGivenBack) {
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":false,"result":"ok"})"
      "\n";
  struct Case {
    std::string name, line;
  } cases[] = {
      {"an event with a million keys", ManyKeys(R"({"type":"system","subtype":"init",)", "}")},
      {"a tool input with a million keys",
       ManyKeys(
           R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"T","input":{)",
           "}}]}}")},
      {"a million content blocks", BigLine(R"({"type":"assistant","message":{"content":[)",
                                           R"({"type":"text","text":"a"})", "]}}")},
      {"a million-element array", BigLine(R"({"type":"user","message":{"content":[)", "0", "]}}")},
      {"a million tool result parts",
       BigLine(
           R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[)",
           R"({"type":"text","text":"p"})", "]}]}}")},
      {"a million errors",
       BigLine(R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":[)",
               R"("e")", "]}")},
      {"a million permission denials",
       BigLine(R"({"type":"result","subtype":"success","is_error":false,"permission_denials":[)",
               R"({"tool_name":"B"})", "]}")},
  };
  constexpr size_t kPiece = 64 << 10;  // what one read from the pipe gives
  for (const auto& c : cases) {
    ASSERT_LT(c.line.size(), kMaxEventLine) << c.name;
    ASSERT_GT(c.line.size(), kMaxEventLine - 1024) << c.name;
    // What earlier work left free in the heap would otherwise hide what
    // this stream takes, or count what its end gives back.
    ::malloc_trim(0);
    const bool measured = !kSanitized && ResetPeak();
    const long idle = StatusKiB("VmRSS");
    ASSERT_GT(idle, 0);
    std::optional<ClaudeStreamWriter> writer;
    size_t streamed = 0;
    writer.emplace([&streamed](std::string_view d) { streamed += d.size(); });
    std::string_view input(c.line);
    for (size_t at = 0; at < input.size(); at += kPiece) writer->Write(input.substr(at, kPiece));
    writer->Write(result);
    writer->Close();
    TurnResult outcome = writer->Outcome(std::nullopt, "");
    writer.reset();
    const long peak = StatusKiB("VmHWM");
    const long after = StatusKiB("VmRSS");
    if (measured) {
      EXPECT_LT(peak - idle, 64 << 10) << c.name << ": peak KiB over idle";
      EXPECT_LT(after - idle, 4 << 10) << c.name << ": KiB kept after the turn";
    }
    EXPECT_TRUE(outcome.success) << c.name << ": the line after it";
    EXPECT_LE(streamed, static_cast<size_t>(kClaudeStreamCap)) << c.name;
    EXPECT_LE(outcome.error_message.size(), static_cast<size_t>(kClaudeKeptCap)) << c.name;
  }
}

}  // namespace
}  // namespace agent
