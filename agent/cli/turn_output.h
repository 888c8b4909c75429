// What a turn's CLI run gives out: the pieces of output streamed while it
// runs (ChunkEmitter) and the outcome once it has ended (TurnResult). Apart
// from the executor so that the writers below it can name them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace agent {

// Takes one piece of output to stream; the bytes are valid only during the
// call. Called during a turn on the one thread that pumps the CLI's output
// (for standard output and standard error alike). May be empty.
using ChunkEmitter = std::function<void(std::string_view)>;

struct TurnResult {
  bool success = false;
  std::string content;
  std::string error_message;
};

}  // namespace agent
