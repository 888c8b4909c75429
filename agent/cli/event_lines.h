// The parts shared by the writers that turn a CLI's JSON event lines into
// streamed text (the Codex stream, the Claude stream): LineCutter cuts a
// byte stream into lines with a bounded unfinished line, and CappedEmitter
// streams text to the turn's emitter up to a total cap.
//
// Both give the same output however the bytes are split across writes: a
// line is handed on once, when its line end arrives, and the cap cuts the
// concatenated text at the same byte whatever the pieces.
//
// Thread-safety: none; each is owned by one writer and used on its thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/cli/turn_output.h"

namespace agent {

// The longest event line kept: a longer one (say a command output of tens of
// MiB in one event) is dropped whole. The bound only limits memory; the CLIs'
// own events are far smaller in practice.
inline constexpr size_t kMaxEventLine = 8u << 20;

class LineCutter {
 public:
  explicit LineCutter(size_t max_line = kMaxEventLine) : max_line_(max_line) {}

  // Hands each line that data completes to on_line(std::string_view), without
  // its line end (byte 10 alone ends a line), in order. A line longer than
  // max_line is dropped whole: what was held of it is released and the rest
  // up to its line end is skipped.
  template <class OnLine>
  void Write(std::string_view data, OnLine&& on_line) {
    while (!data.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
      if (nl == nullptr) {
        if (dropping_) return;
        if (pending_.size() + data.size() > max_line_) {
          dropping_ = true;
          std::string().swap(pending_);
          return;
        }
        pending_.append(data);
        return;
      }
      size_t len = static_cast<size_t>(nl - data.data());
      if (dropping_) {
        dropping_ = false;
      } else if (pending_.empty()) {
        if (len <= max_line_) on_line(data.substr(0, len));
      } else if (pending_.size() + len > max_line_) {
        std::string().swap(pending_);
      } else {
        pending_.append(data.substr(0, len));
        on_line(std::string_view(pending_));
        pending_.clear();
      }
      data.remove_prefix(len + 1);
    }
  }

  // Hands on a last line that has no line end (unless it was too long), then
  // forgets it; a second Close finds nothing.
  template <class OnLine>
  void Close(OnLine&& on_line) {
    if (!dropping_ && !pending_.empty()) on_line(std::string_view(pending_));
    std::string().swap(pending_);
    dropping_ = false;
  }

 private:
  const size_t max_line_;
  std::string pending_;    // the unfinished line
  bool dropping_ = false;  // skipping the rest of an over-long line
};

class CappedEmitter {
 public:
  // emit may be empty: then nothing is streamed.
  CappedEmitter(ChunkEmitter emit, int64_t cap) : emit_(std::move(emit)), cap_(cap) {}

  // Streams text; the part that would pass the cap is cut (by bytes, which
  // may split a character) and everything after it dropped.
  void Text(std::string_view text);
  // Streams text + "\n" in one piece.
  void Line(std::string_view text);

  int64_t emitted() const { return emitted_; }

 private:
  const ChunkEmitter emit_;
  const int64_t cap_;
  int64_t emitted_ = 0;
  std::string scratch_;  // reused for lines
};

}  // namespace agent
