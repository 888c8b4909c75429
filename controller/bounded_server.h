// The local controller's HTTP server: cpp-httplib's, with each connection
// bounded so that no client, with or without a token, can hold the server's
// threads or memory. cpp-httplib 0.11 bounds only each single read (a client
// sending a byte every few seconds keeps its request open for ever) and
// reads a body whole before any handler sees the request; here each
// connection is served by a loop of our own over httplib's request
// processing, with:
//   - an idle bound: a connection that starts no request within idle_timeout
//     (the first one or the next on a kept-alive connection) is closed;
//   - a request-read bound: the request line, headers and body must all
//     arrive within request_read_timeout of the request's first byte (no
//     single read waits longer than that either);
//   - a write bound: each write waits at most write_timeout for room;
// and, for the handlers (see local_controller.cpp), a way to close the
// connection after a reply that leaves a request body unread.
//
// Threads: each connection runs on a thread of a ConnectionPool; the
// functions below act on the calling thread's connection.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "controller/connection_limits.h"

namespace controller {

// An HTTP server (HTTPS when cert_file and key_file are both set) whose
// connections keep the limits. Check is_valid() for the certificate.
std::unique_ptr<httplib::Server> NewBoundedServer(const ConnectionLimits& limits,
                                                  const std::string& cert_file,
                                                  const std::string& key_file);

// Binds server (one NewBoundedServer made) to host and port (0: any free
// one) with a listen queue long enough for bursts of connections; gives the
// port, or -1.
int Bind(httplib::Server& server, const std::string& host, int port);

// Called from a handler: once the reply is written, close the connection
// rather than read another request from it (a body left unread would be
// taken for the next request).
void CloseConnectionAfterReply();

}  // namespace controller
