// One HTTP exchange at a time per caller, many callers at once: the
// transport under the controller client, on libcurl.
//
// Each exchange borrows a pair of an easy and a multi handle from a pool and
// waits in curl_multi_poll; the call's context wakes that wait with
// curl_multi_wakeup when it ends, so a cancelled call returns within a
// millisecond or so. Handles go back to the pool afterwards with their
// connections kept alive (libcurl cannot share one connection cache between
// concurrent threads, so each pair keeps its own); DNS answers and TLS
// sessions are shared between all pairs.
//
// The reply body is kept up to a limit; the rest is read and discarded, so an
// over-long reply is not a transport failure.
//
// Ownership: the transport owns its handles; it must outlive every call.
// Thread-safety: Do may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client/trust_store.h"
#include "model/api_limits.h"
#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace agent {

// Initialises libcurl for the process once; safe to call from any thread,
// though best called before the first threads start.
void EnsureCurlInitialized();

struct HttpRequest {
  std::string_view method;            // "GET" or "POST"
  std::string url;                    // the full URL, query included
  const std::string* body = nullptr;  // nullptr: no body (and no Content-Type)
  std::vector<std::string> headers;   // "Name: value" lines added to the request
};

struct HttpReply {
  long status = 0;
  // The status code, a blank and the reason phrase of the status line (the
  // standard phrase when the server sent none).
  std::string status_text;
  std::string body;  // at most the body limit
};

struct HttpTransportOptions {
  long timeout_ms = 0;  // whole exchange; 0: none
  std::string ca_file;  // extra trusted authorities (PEM), or ""
  size_t body_limit = model::api::kMaxReplyBytes;
  size_t max_idle_handles = 8;
  bool no_proxy = false;  // never use a proxy from the environment
};

class HttpTransport {
 public:
  explicit HttpTransport(HttpTransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One exchange. A failure to connect, send or receive, the time-out and the
  // end of ctx are errors whose text is `Method "URL": cause` with the URL's
  // password hidden; for an ended context the cause is the context's error.
  // Every such error is flagged kRetryable: no answer came. Any HTTP answer,
  // whatever its status, is a reply.
  toolkit::Result<HttpReply> Do(const toolkit::ContextPtr& ctx, const HttpRequest& request);

 private:
  struct Handle;
  struct Share;
  std::unique_ptr<Handle> Acquire() EXCLUDES(mu_);
  void Release(std::unique_ptr<Handle> handle) EXCLUDES(mu_);

  const HttpTransportOptions options_;
  // The authorities every handle verifies against; null: libcurl's own.
  std::unique_ptr<TrustStore> trust_;
  std::unique_ptr<Share> share_;
  toolkit::Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

// The standard reason phrase of an HTTP status code, or "" when unknown.
std::string_view StandardStatusText(long code);

}  // namespace agent
