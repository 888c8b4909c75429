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

struct CodexJsonItem {
  std::string type;
  std::string text;
  std::string command;
  std::string aggregated_output;
  std::optional<int64_t> exit_code;

  void Clear();
};

struct CodexJsonEvent {
  std::string type;
  std::string message;
  std::string error_message;  // CodexErrorMessage of the raw "error" value
  CodexJsonItem item;

  // Empties every field but keeps the strings' storage, so that one event
  // reused line after line does not allocate for each.
  void Clear();
};

// Each decoder clears event first; what it holds after kDeclined or
// kUndecodable means nothing.
enum class DecodeResult { kDecoded, kUndecodable, kDeclined };

// The fast scanner: kDecoded or kDeclined (never kUndecodable: a line it
// cannot vouch for is left to the general reader).
DecodeResult DecodeCodexEventFast(std::string_view line, CodexJsonEvent& event);
// The general reader: kDecoded or kUndecodable.
DecodeResult DecodeCodexEventStrict(std::string_view line, CodexJsonEvent& event);
// Fast when it can, general otherwise: kDecoded or kUndecodable.
DecodeResult DecodeCodexEvent(std::string_view line, CodexJsonEvent& event);

}  // namespace agent
