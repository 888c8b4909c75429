// Decoding of one Codex JSON event line into the fields the stream writer
// acts on, with the strict rules of the controller's wire records (see
// model/json_read.h): keys match exactly or else regardless of case, null
// leaves a field empty, a value of the wrong kind makes the line undecodable.
//
// Two paths give the same answers: a fast single-pass scanner for the shapes
// the CLI really prints (plain keys, integers, strings), which declines
// anything unusual, and the general reader, which decides every line the
// scanner declines. The scanner exists because the general reader builds a
// whole document and runs at about half the speed a turn's output needs.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct codexJSONItem {
  std::string Type;
  std::string Text;
  std::string Command;
  std::string AggregatedOutput;
  std::optional<int64_t> ExitCode;
};

struct codexJSONEvent {
  std::string Type;
  std::string Message;
  std::string ErrorMessage;  // codexErrorMessage of the raw "error" value
  codexJSONItem Item;
};

enum class DecodeResult { kDecoded, kUndecodable, kDeclined };

// The fast scanner: kDecoded or kDeclined (never kUndecodable: a line it
// cannot vouch for is left to the general reader).
DecodeResult decodeCodexEventFast(std::string_view line, codexJSONEvent& event);
// The general reader: kDecoded or kUndecodable.
DecodeResult decodeCodexEventStrict(std::string_view line, codexJSONEvent& event);
// Fast when it can, general otherwise: kDecoded or kUndecodable.
DecodeResult decodeCodexEvent(std::string_view line, codexJSONEvent& event);

}  // namespace agent
