// Shared by the fuzz targets (one libFuzzer entry point per .cpp file in this
// folder) and by the test that replays their corpora in the ordinary builds.
//
// FUZZ_CHECK aborts with a message when an invariant breaks, which libFuzzer
// records as a crash with its reproducer and the replay test as a failure.
// CutInput reads the input format of the targets that feed a writer in
// pieces: the streamed text must not depend on where the input was cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/quote.h"
#include "toolkit/utf8.h"

namespace fuzz {

// The corpus file being replayed, named in a failure report (the replay test
// sets it; libFuzzer names its own reproducer).
inline std::string replaying;

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) {
    // Quoted and cut: the detail may hold any bytes and be long.
    std::string shown = toolkit::Quote(detail.substr(0, 2000));
    std::fprintf(stderr, "  detail: %s\n", shown.c_str());
  }
  if (!replaying.empty()) std::fprintf(stderr, "  corpus file: %s\n", replaying.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Valid UTF-8 without C0 controls, DEL or C1 controls: what may go into a
// log line as it is.
inline bool IsCleanText(std::string_view text) {
  while (!text.empty()) {
    char32_t rune = 0;
    size_t n = toolkit::DecodeUtf8(text, &rune);
    if (n == 0 || rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) return false;
    text.remove_prefix(n);
  }
  return true;
}

inline bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t rune = 0;
    size_t n = toolkit::DecodeUtf8(text, &rune);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// An input read as a stream and the lengths of the pieces to feed it in.
// Format: the first byte modulo 32 gives the number of pieces n, the next n
// bytes the length of each piece (0 to 255); the rest is the stream, and
// whatever the pieces do not cover is fed as one last piece. A first byte of
// ' ' (32) means no cut, so seeds built from text stay readable.
struct CutInput {
  std::string_view stream;
  std::vector<std::string_view> pieces;  // in order; together exactly stream

  static CutInput Read(std::string_view input) {
    CutInput in;
    if (input.empty()) return in;
    size_t n = static_cast<unsigned char>(input[0]) % 32;
    input.remove_prefix(1);
    n = std::min(n, input.size());
    std::string_view lengths = input.substr(0, n);
    in.stream = input.substr(n);
    std::string_view rest = in.stream;
    for (char c : lengths) {
      size_t len = std::min<size_t>(static_cast<unsigned char>(c), rest.size());
      in.pieces.push_back(rest.substr(0, len));
      rest.remove_prefix(len);
    }
    if (!rest.empty()) in.pieces.push_back(rest);
    return in;
  }
};

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                                    \
  do {                                                              \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (false)

namespace fuzz {

// What one stream writer gave: the text it streamed and what finish read
// from it once it was closed.
template <class Finished>
struct Streamed {
  std::string text;
  Finished finished;
};

// Feeds a fresh Writer the input's stream whole, and another one the same
// stream in the input's pieces, and checks what must hold for any writer:
// every piece streamed is non-empty, a second Close streams nothing more, and
// the text streamed does not depend on the cuts. finish(writer) reads the
// writer's answer after its Close; the two answers are returned for the
// target to compare in its own terms.
template <class Writer, class Finish>
auto StreamWholeAndCut(const CutInput& in, Finish finish) {
  using Finished = decltype(finish(std::declval<Writer&>()));
  auto run = [&](auto feed) {
    Streamed<Finished> out;
    Writer writer([&out](std::string_view piece) {
      FUZZ_CHECK(!piece.empty(), "");
      out.text.append(piece);
    });
    feed(writer);
    writer.Close();
    size_t after_close = out.text.size();
    writer.Close();
    FUZZ_CHECK(out.text.size() == after_close, out.text);
    out.finished = finish(writer);
    return out;
  };
  auto whole = run([&](Writer& w) { FUZZ_CHECK(w.Write(in.stream) == in.stream.size(), ""); });
  auto cut = run([&](Writer& w) {
    for (std::string_view piece : in.pieces) FUZZ_CHECK(w.Write(piece) == piece.size(), "");
  });
  FUZZ_CHECK(cut.text == whole.text, whole.text + "\n--- cut:\n" + cut.text);
  return std::pair(std::move(whole), std::move(cut));
}

}  // namespace fuzz
