// How long a connection to the local controller may idle or take to send a
// request, and how many are served at once (see bounded_server.h). Plain
// data.
#pragma once

#include <chrono>
#include <cstddef>

namespace controller {

struct ConnectionLimits {
  // For the first byte of a request, the first one or the next on a
  // kept-alive connection; then the connection is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  // For the whole request, from its first byte: line, headers and body.
  std::chrono::milliseconds request_read_timeout = std::chrono::seconds(10);
  // For each write to find room (a client that does not read its reply).
  std::chrono::milliseconds write_timeout = std::chrono::seconds(5);
  // Connections served at once, each on a thread of its own; more wait.
  size_t max_connections = 256;
};

}  // namespace controller
