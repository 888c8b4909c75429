/*
 * Tests the JSON wire format between agent and controller. wire::Encode and EncodeAcknowledge
 * write records with keys in a fixed order, and wire::AppendJsonString escapes text and replaces
 * invalid UTF-8. wire::Decode reads records back with case-insensitive keys, strict number types
 * and errors that name the field. json::Parse and ParseFirst are checked for bounded error
 * excerpts, trailing data, nesting depth and lone surrogates. Round trips re-encode what was
 * decoded and compare the text, so a field lost or reordered on either side shows up as a
 * mismatch.
 */
#include "model/wire_json.h"

#include <gtest/gtest.h>

#include <string>

#include "model/json_read.h"

namespace {

using namespace model;
using snowflake::ID;

// The expected strings are exact, so they pin key order and optional fields: a zero
// current_message_id is left out of the register record, paused and cancelled are absent when both
// are false, and every snowflake ID, negative ones included, is written as a quoted string.
TEST(WireEncodeTest, RecordsInFieldOrder) {
  request::RegisterRequest reg{"key-1", "host",      "linux", "amd64", "2 logical CPUs",
                               0,       "codex 1.2", "1.0.0", ID(0)};
  request::HeartbeatRequest beat{0, 123456, "codex 1.2", true};
  // The quote inside the second chunk's content must come out escaped as \" in the encoded array.
  request::MessageChunkUploadRequest chunks{ID(9), {{1, "a"}, {2, "b\"c"}}};
  request::MessageResultRequest plain{ID(-3), false, false, false, "", ""};
  request::MessageResultRequest paused{ID(7), true, true, true, "answer", "why"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {wire::Encode(reg),
       R"({"agentKey":"key-1","hostname":"host","operatingSystem":"linux","architecture":"amd64",)"
       R"("cpuInfo":"2 logical CPUs","memoryTotal":0,"codexVersion":"codex 1.2","agentVersion":"1.0.0"})"},
      {wire::Encode(beat),
       R"({"cpuUsage":0,"memoryUsed":123456,"codexVersion":"codex 1.2","busy":true})"},
      {wire::Encode(chunks),
       R"({"messageId":"9","chunks":[{"sequence":1,"content":"a"},{"sequence":2,"content":"b\"c"}]})"},
      {wire::Encode(plain), R"({"messageId":"-3","success":false,"content":"","errorMessage":""})"},
      {wire::Encode(paused),
       R"({"messageId":"7","success":true,"paused":true,"cancelled":true,"content":"answer",)"
       R"("errorMessage":"why"})"},
      {wire::EncodeAcknowledge(ID(42)), R"({"commandId":"42"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Any nonzero ID, negative included, adds currentMessageId after agentVersion as the record's
  // last key.
  reg.current_message_id = ID(42);
  EXPECT_NE(wire::Encode(reg).find(R"("agentVersion":"1.0.0","currentMessageId":"42"})"),
            std::string::npos);
  reg.current_message_id = ID(-5);
  EXPECT_NE(wire::Encode(reg).find(R"("currentMessageId":"-5")"), std::string::npos);
  // The 17 characters cover exactly {"cpuUsage":0.25, which pins how a fractional double prints
  // without restating the rest of the heartbeat.
  beat.cpu_usage = 0.25;
  EXPECT_EQ(wire::Encode(beat).substr(0, 17), R"({"cpuUsage":0.25,)");
}

TEST(WireEncodeTest, TextEscapingAndInvalidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // cut sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
  };
  for (const auto& c : cases) {
    std::string out;
    wire::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
    // Whatever bytes went in, the escaped output must parse as JSON again.
    auto parsed = json::Parse(out);
    ASSERT_TRUE(parsed) << out;
  }
}

// Decoding a CommandDispatch from reply data; each row is one data value.
TEST(WireDecodeTest, CommandDispatchRules) {
  // Every row is decoded into the same preset record, so it can cover three kinds of input. An
  // exact key wins over case-folded matches in either order; among folded matches only, the last
  // one wins. A wrong type under any matching key fails, even when an exact key holds a good
  // value.
  struct Case {
    std::string data;
    bool ok;
    std::string want_prompt;      // when ok
    // nextChunkSequence takes only JSON integers within int64; 7.0 and 1e2 are refused even though
    // their values are integral.
    int64_t want_sequence = 0;    // when ok
    std::string want_error = "";  // substring, when not ok
  } cases[] = {
      {R"({"prompt":"p","nextChunkSequence":7})", true, "p", 7},
      {R"({"PROMPT":"p","NEXTCHUNKSEQUENCE":7})", true, "p", 7},
      {R"({"prompt":"exact","PROMPT":"other"})", true, "exact", 99},
      {R"({"PROMPT":"other","prompt":"exact"})", true, "exact", 99},
      {R"({"Prompt":"a","pROMPT":"b"})", true, "b", 99},
      {R"({"prompt":"p","extra":{"x":[1,2]},"more":null})", true, "p", 99},
      {R"({"prompt":null,"nextChunkSequence":null})", true, "keep", 99},
      {R"(null)", true, "keep", 99},
      {R"({})", true, "keep", 99},
      {R"({"nextChunkSequence":9223372036854775807})", true, "keep", INT64_MAX},
      {R"({"nextChunkSequence":-9223372036854775808})", true, "keep", INT64_MIN},
      {R"({"nextChunkSequence":"7"})", false, "", 0, "nextChunkSequence"},
      {R"({"nextChunkSequence":7.0})", false, "", 0, "nextChunkSequence"},
      {R"({"nextChunkSequence":1.5})", false, "", 0, "nextChunkSequence"},
      {R"({"nextChunkSequence":1e2})", false, "", 0, "nextChunkSequence"},
      {R"({"nextChunkSequence":9223372036854775808})", false, "", 0, "nextChunkSequence"},
      {R"({"nextChunkSequence":-9223372036854775809})", false, "", 0, "nextChunkSequence"},
      {R"({"nextChunkSequence":true})", false, "", 0, "nextChunkSequence"},
      {R"({"prompt":5})", false, "", 0, "prompt"},
      {R"({"prompt":true})", false, "", 0, "prompt"},
      {R"({"prompt":["a"]})", false, "", 0, "prompt"},
      {R"({"prompt":"ok","PROMPT":5})", false, "", 0, "prompt"},
      {R"({"conversationId":null})", false, "", 0, R"(invalid snowflake ID "null")"},
      {R"({"conversationId":42})", false, "", 0, R"(invalid snowflake ID "42")"},
      {R"({"conversationId":""})", false, "", 0, R"(invalid snowflake ID "\"\"")"},
      {R"({"conversationId":"4x"})", false, "", 0, R"(parsing "4x": invalid syntax)"},
      // IDs are read from the bytes as received.
      {R"({"conversationId":"\u0034\u0032"})", false, "", 0,
       R"(parsing "\\u0034\\u0032": invalid syntax)"},
      {R"({"conversationId":1.50})", false, "", 0, R"(invalid snowflake ID "1.50")"},
      {R"({"conversationId": {"a": [1, 2]} })", false, "", 0,
       R"(invalid snowflake ID "{\"a\": [1, 2]}")"},
      {"{\"conversationId\":\"4\xff"
       "2\"}",
       false, "", 0, R"(parsing "4\xff2": invalid syntax)"},
      {R"({"conversationId":"42","prompt":"p"})", true, "p", 99},
      // Keys match regardless of letter case by Unicode simple case mapping.
      {R"({"nextChun\u212A\u017Fequence":7})", true, "keep", 7},
      {R"({"PROMPT":"p","nextchunksequence":"x"})", false, "", 0, "nextChunkSequence"},
      {R"([])", false, "", 0, "array"},
      {R"("text")", false, "", 0, "string"},
  };
  for (const auto& c : cases) {
    auto value = json::Parse(c.data);
    ASSERT_TRUE(value) << c.data;
    response::CommandDispatch d;
    // The presets "keep" and 99 mark fields the data leaves out or sets to null, which keep their
    // old values, as the null and {} rows show.
    d.prompt = "keep";
    d.next_chunk_sequence = 99;
    // The raw text is passed beside the parsed value so that ID errors quote the bytes as
    // received, with escapes undecoded and number spellings such as 1.50 kept.
    auto st = wire::Decode(*value, c.data, d);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.data;
    // Fields are compared only when both the row and the decode say ok; an unexpected success or
    // failure has already been reported by the check above.
    if (st && c.ok) {
      EXPECT_EQ(d.prompt, c.want_prompt) << c.data;
      EXPECT_EQ(d.next_chunk_sequence, c.want_sequence) << c.data;
    } else if (!st) {
      // A substring is enough: number and string rows need only name the field, while ID rows give
      // the full snowflake message.
      EXPECT_NE(st.error().message().find(c.want_error), std::string::npos)
          << c.data << ": " << st.error().message();
    }
  }
}

// A full dispatch decodes every field, turning the JSON escape in prompt into UTF-8 and keeping
// the negative assistant ID. The register and status replies show keys spelled with U+212A and a
// long s still matching agentToken and status through Unicode case folding.
TEST(WireDecodeTest, WholeRecords) {
  const std::string text = R"({"commandId":"1","conversationId":"2","userMessageId":"3",
      "assistantMessageId":"-4","type":"CONVERSATION_TURN","cliType":"CODEX",
      "permissionMode":"FULL_ACCESS","workingDirectory":"w","prompt":"hi \u00e9",
      "nextChunkSequence":5})";
  auto v = json::Parse(text);
  ASSERT_TRUE(v);
  response::CommandDispatch d;
  ASSERT_TRUE(wire::Decode(*v, text, d));
  EXPECT_EQ(d.command_id, ID(1));
  EXPECT_EQ(d.conversation_id, ID(2));
  EXPECT_EQ(d.user_message_id, ID(3));
  EXPECT_EQ(d.assistant_message_id, ID(-4));
  EXPECT_EQ(d.type, "CONVERSATION_TURN");
  EXPECT_EQ(d.cli_type, "CODEX");
  EXPECT_EQ(d.permission_mode, "FULL_ACCESS");
  EXPECT_EQ(d.working_directory, "w");
  EXPECT_EQ(d.prompt, "hi \xC3\xA9");
  EXPECT_EQ(d.next_chunk_sequence, 5);

  const std::string reg_text =
      R"({"agentId":"77","AgentTo\u212Aen":"tok","status":"ONLINE","heartbeatIntervalSeconds":15})";
  auto r = json::Parse(reg_text);
  ASSERT_TRUE(r);
  response::RegisterResult reg;
  ASSERT_TRUE(wire::Decode(*r, reg_text, reg));
  EXPECT_EQ(reg.agent_id, ID(77));
  EXPECT_EQ(reg.agent_token, "tok");
  EXPECT_EQ(reg.status, "ONLINE");
  EXPECT_EQ(reg.heartbeat_interval_seconds, 15);
  // A quoted number for heartbeatIntervalSeconds is refused, just as a quoted nextChunkSequence
  // is.
  const std::string bad_text = R"({"heartbeatIntervalSeconds":"15"})";
  auto bad = json::Parse(bad_text);
  EXPECT_FALSE(wire::Decode(*bad, bad_text, reg));

  const std::string status_text = R"({"\u017Ftatus":"CANCELLED"})";  // long s
  auto s = json::Parse(status_text);
  response::CommandControlStatus status;
  ASSERT_TRUE(wire::Decode(*s, status_text, status));
  EXPECT_EQ(status.status, "CANCELLED");
}

// The two sides agree: what the agent writes the controller reads back
// whole, and what the controller writes the agent reads back whole.
TEST(WireRoundTripTest, EachSideReadsWhatTheOtherWrites) {
  // When parsing fails, the lambda records it with EXPECT and returns a default Json, so callers
  // always get a value back.
  auto parse = [](const std::string& text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Json();
  };
  request::RegisterRequest reg{"key", "host", "linux", "arm", "1 logical CPUs",
                               7,     "c 1",  "1.0.0", ID(-9)};
  std::string text = wire::Encode(reg);
  request::RegisterRequest reg_back;
  ASSERT_TRUE(wire::Decode(parse(text), text, reg_back));
  // Comparing the re-encoded text rather than single fields checks every field and the key order
  // in one step.
  EXPECT_EQ(wire::Encode(reg_back), text);

  request::HeartbeatRequest beat{0.5, 99, "c 1", true};
  text = wire::Encode(beat);
  request::HeartbeatRequest beat_back;
  ASSERT_TRUE(wire::Decode(parse(text), text, beat_back));
  EXPECT_EQ(wire::Encode(beat_back), text);

  // The contents carry a newline and an ESC control byte, both of which must survive escaping and
  // unescaping.
  request::MessageChunkUploadRequest upload{ID(5), {{1, "a\n"}, {2, "\x1b"}}};
  text = wire::Encode(upload);
  request::MessageChunkUploadRequest upload_back;
  ASSERT_TRUE(wire::Decode(parse(text), text, upload_back));
  EXPECT_EQ(wire::Encode(upload_back), text);

  // Only paused is set among the two flags, so the round trip shows that one true flag is written
  // and read back on its own.
  request::MessageResultRequest result{ID(6), false, true, false, "partial", "why"};
  text = wire::Encode(result);
  request::MessageResultRequest result_back;
  ASSERT_TRUE(wire::Decode(parse(text), text, result_back));
  EXPECT_EQ(wire::Encode(result_back), text);

  // The acknowledge body has its own encoder and decoder pair, which reads commandId into a bare
  // ID.
  text = wire::EncodeAcknowledge(ID(42));
  ID acknowledged;
  ASSERT_TRUE(wire::DecodeAcknowledge(parse(text), text, acknowledged));
  EXPECT_EQ(acknowledged, ID(42));

  response::RegisterResult registered{ID(77), "tok", "ONLINE", 15};
  text = wire::Encode(registered);
  // The literal fixes the spelling agentToken on the way out, although decoding accepts any letter
  // case.
  EXPECT_EQ(
      text,
      R"({"agentId":"77","agentToken":"tok","status":"ONLINE","heartbeatIntervalSeconds":15})");
  response::RegisterResult registered_back;
  ASSERT_TRUE(wire::Decode(parse(text), text, registered_back));
  EXPECT_EQ(wire::Encode(registered_back), text);

  // The tab in the working directory and the quotes in the prompt must come back unchanged through
  // escaping in both directions.
  response::CommandDispatch dispatch{
      ID(1),    ID(2),       ID(3),  ID(-4),       "CONVERSATION_TURN",
      "CLAUDE", "AUTO_EDIT", "w\td", "say \"hi\"", 5};
  text = wire::Encode(dispatch);
  response::CommandDispatch dispatch_back;
  ASSERT_TRUE(wire::Decode(parse(text), text, dispatch_back));
  EXPECT_EQ(wire::Encode(dispatch_back), text);

  // CommandControlStatus is only encoded here; its decoding is covered by the whole-record test.
  text = wire::Encode(response::CommandControlStatus{"PAUSED"});
  EXPECT_EQ(text, R"({"status":"PAUSED"})");
}

// A chunk list that is not an array reads as none; a bad entry fails the
// whole batch.
TEST(WireDecodeTest, ChunkLists) {
  // A chunks value that is not an array, or no chunks key at all, decodes as zero chunks. A string
  // sequence in one entry, or a bare-number messageId, fails the decode.
  struct Case {
    std::string text;
    bool ok;
    size_t chunks;
  } cases[] = {
      {R"({"messageId":"1","chunks":[{"sequence":1,"content":"a"}]})", true, 1},
      {R"({"messageId":"1","chunks":"not a list"})", true, 0},
      {R"({"messageId":"1"})", true, 0},
      {R"({"messageId":"1","chunks":[{"sequence":"1","content":"a"}]})", false, 0},
      {R"({"messageId":1,"chunks":[]})", false, 0},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    request::MessageChunkUploadRequest upload;
    EXPECT_EQ(static_cast<bool>(wire::Decode(*v, c.text, upload)), c.ok) << c.text;
    // Chunk counts are checked only for rows expected to succeed.
    if (c.ok) {
      EXPECT_EQ(upload.chunks.size(), c.chunks) << c.text;
    }
  }
}

// The parser's description of a fault quotes the token it stopped at; a
// megabyte token becomes a bounded excerpt, marked as cut.
TEST(JsonParseTest, ErrorsQuoteABoundedExcerpt) {
  // mib is 2^20 (1,048,576) sevens, far beyond int64, so alone it overflows; with a minus sign and
  // a trailing e it stops instead at the exponent, which has no digits.
  const std::string mib(1 << 20, '7');
  // The rows are a string never closed, a megabyte string ending in a raw control byte, an
  // overflowing number and a number with an empty exponent.
  struct Case {
    std::string text;
    std::string token_start;  // how the excerpt of the token begins
  } cases[] = {
      {"\"" + std::string(1 << 20, 'z'), "last read: '\"zzz"},
      {"[\"" + std::string(1 << 20, 'c') + "\x01\"]", "last read: '\"ccc"},
      {mib, "number overflow parsing '777"},
      {"-" + mib + "e", "last read: '-777"},
  };
  // Each message must stay under 1100 bytes despite the megabyte token, must start its excerpt
  // with the token's first characters, and must end the excerpt with ...' to mark the cut.
  for (const auto& c : cases) {
    auto parsed = json::Parse(c.text);
    ASSERT_FALSE(parsed) << c.text.substr(0, 40);
    const std::string& text = parsed.error().message();
    EXPECT_LT(text.size(), 1100u) << text.substr(0, 2048);
    EXPECT_NE(text.find(c.token_start), std::string::npos) << text.substr(0, 2048);
    EXPECT_NE(text.find("...'"), std::string::npos) << text.substr(0, 2048);
  }
}

TEST(JsonParseTest, FirstValueDepthAndUTF8) {
  // Parse allows only whitespace after the value, while ParseFirst stops after the first complete
  // value and ignores what follows; an empty or cut document still fails.
  EXPECT_TRUE(json::Parse(" {\"a\":1} \n"));
  EXPECT_FALSE(json::Parse("{\"a\":1} x"));
  auto first = json::ParseFirst("{\"a\":1}{garbage");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(json::ParseFirst(""));
  EXPECT_FALSE(json::ParseFirst("{\"a\":"));

  // Invalid UTF-8 inside a string does not fail the parse; the bad byte is replaced by U+FFFD.
  auto bad_utf8 = json::Parse("\"a\xff\"");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(bad_utf8->get<std::string>(), "a\xEF\xBF\xBD");

  // An escaped surrogate that is not half of a pair reads as U+FFFD, the
  // rest of the document intact; real pairs and escaped backslashes stay.
  struct Case {
    std::string json, want;
  } surrogates[] = {
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00!")", "\xEF\xBF\xBD\xF0\x9F\x98\x80!"},
      {R"("x\\ud83d")", "x\\ud83d"},
      {R"("\"\ud800")", "\"\xEF\xBF\xBD"},
  };
  for (const auto& c : surrogates) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.json;
  }
  // The same replacement reaches a decoded prompt, and ParseFirst leaves the trailing word unread.
  const std::string dispatch_text = R"({"prompt":"cut \ud83d","nextChunkSequence":3} tail)";
  auto dispatch = json::ParseFirst(dispatch_text);
  ASSERT_TRUE(dispatch);
  response::CommandDispatch d;
  ASSERT_TRUE(wire::Decode(*dispatch, dispatch_text, d));
  EXPECT_EQ(d.prompt, "cut \xEF\xBF\xBD");
  EXPECT_EQ(d.next_chunk_sequence, 3);

  // 10001 nested arrays go past the parser's depth limit, and the error names depth, while 500
  // levels parse.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto too_deep = json::Parse(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message().find("depth"), std::string::npos);
  EXPECT_TRUE(json::Parse(std::string(500, '[') + std::string(500, ']')));
}

}  // namespace
