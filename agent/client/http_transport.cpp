#include "agent/client/http_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "agent/client/url_redact.h"
#include "toolkit/text.h"

namespace agent {

namespace {

// What one exchange collects from libcurl's callbacks.
struct Sink {
  size_t limit = 0;
  std::string body;
  std::string reason;    // of the last status line seen
  int socket_error = 0;  // why the last socket could not be opened, if it could not
};

// A socket for libcurl that is close-on-exec from birth, so that the
// assistant CLIs the agent starts never inherit a controller connection.
// libcurl reports a socket it cannot open as "Couldn't connect to server",
// which hides the cause (no descriptor left, say): the exchange keeps it.
curl_socket_t OpenSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  // A family the host lacks is no cause while another address may work.
  if (fd < 0 && errno != EAFNOSUPPORT && user != nullptr) {
    static_cast<Sink*>(user)->socket_error = errno;
  }
  return fd;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  size_t room = sink->limit - sink->body.size();
  sink->body.append(data, std::min(n, room));
  return n;  // past the limit the bytes are read and dropped
}

// libcurl does not hand out the reason phrase: take it from the status line.
// Each new response (after a 100 Continue, say) starts with its own line.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    sink->reason.clear();
    size_t sp = line.find(' ');  // after the protocol
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');  // after the code
      if (sp2 != std::string_view::npos) {
        std::string_view reason = rest.substr(sp2 + 1);
        while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\t')) {
          reason.remove_prefix(1);
        }
        while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t')) {
          reason.remove_suffix(1);
        }
        // A status line may be up to libcurl's header limit (100 KiB) long.
        sink->reason = toolkit::Excerpt(reason);
      }
    }
  }
  return n;
}

// "POST" -> "Post", the way the method names a failed exchange.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); i++) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

// Frees a header list on every way out.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How long the parsed authorities serve before the files are read again: a
// bundle updated on disk (an authority added or withdrawn) is in force
// within this time without a restart.
constexpr std::chrono::seconds kAuthorityRenewal{3600};

// The system bundle libcurl reads by default, when it can be read; "" else.
// Debian's libcurl also names the certificate directory, which holds the same
// authorities (update-ca-certificates writes both) but is slower to use.
std::string SystemBundle() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "";
  const char* bundle = nullptr;
  std::string found;
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr &&
      ::access(bundle, R_OK) == 0) {
    found = bundle;
  }
  curl_easy_cleanup(easy);
  return found;
}

// DNS answers and TLS sessions shared by every handle pair, each kind under
// its own lock as libcurl asks.
struct HttpTransport::Share {
  CURLSH* share = nullptr;
  toolkit::Mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  // libcurl pairs the two calls, which the analysis cannot follow.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->locks[data].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->locks[data].Unlock();
  }
};

// An easy handle and the multi handle that drives it (and keeps its
// connections), with the settings that never change between exchanges.
struct HttpTransport::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool wakes = false;  // curl_multi_wakeup works on multi
  int wakeup_error = 0;
  char error[CURL_ERROR_SIZE] = {};

  Handle(const HttpTransportOptions& options, CURLSH* share, TrustStore* trust) {
    easy = curl_easy_init();
    errno = 0;
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) return;
    // With no descriptor free for its wake-up pair, libcurl still makes the
    // multi handle, only without the pair: a cancel would then wait for the
    // next poll time-out, on every exchange as long as the pool kept it.
    // Such a handle is never used. (The trial wake-up is read by the first
    // poll, which then just goes round once more.)
    wakeup_error = errno;
    wakes = curl_multi_wakeup(multi) == CURLM_OK;
    if (!wakes) return;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    if ((trust == nullptr || !trust->InstallInto(easy)) && !options.ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    }
    if (options.no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  }
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  bool ok() const { return easy != nullptr && multi != nullptr && wakes; }
  // Why the handle is not ok.
  std::string Failure() const {
    if (easy == nullptr || multi == nullptr) return "cannot create an HTTP handle";
    if (wakeup_error == 0) return "cannot create an HTTP handle: its wake-up failed";
    return "cannot create an HTTP handle: " + toolkit::ErrnoText(wakeup_error);
  }
};

HttpTransport::HttpTransport(HttpTransportOptions options) : options_(std::move(options)) {
  EnsureCurlInitialized();
  std::string bundle = SystemBundle();
  if (!bundle.empty() || !options_.ca_file.empty()) {
    trust_ = std::make_unique<TrustStore>(std::move(bundle), options_.ca_file, kAuthorityRenewal);
  }
  share_ = std::make_unique<Share>();
}

HttpTransport::~HttpTransport() {
  idle_.clear();  // handles first: they refer to the share
  share_.reset();
}

std::unique_ptr<HttpTransport::Handle> HttpTransport::Acquire() {
  {
    toolkit::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      // The most recently used pair is the likeliest to hold a live connection.
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>(options_, share_->share, trust_.get());
}

void HttpTransport::Release(std::unique_ptr<Handle> handle) {
  toolkit::MutexLock lock(&mu_);
  if (idle_.size() < options_.max_idle_handles) idle_.push_back(std::move(handle));
}

toolkit::Result<HttpReply> HttpTransport::Do(const toolkit::ContextPtr& ctx,
                                             const HttpRequest& request) {
  // No answer came: the same request may get one when sent again.
  auto fail = [&](std::string_view cause) {
    return toolkit::Fail(toolkit::Error(
        MethodWord(request.method) + " \"" + RedactUrl(request.url) + "\": " + std::string(cause),
        toolkit::Error::kRetryable));
  };

  HeaderList headers;
  // libcurl's own additions that the agent does not want: the 100-continue
  // handshake (a server that never answers it stalls every large upload),
  // the catch-all Accept, and a form Content-Type on a bodiless POST.
  bool ok = headers.Add("Expect:") && headers.Add("Accept:");
  ok = ok &&
       headers.Add(request.body != nullptr ? "Content-Type: application/json" : "Content-Type:");
  for (const auto& line : request.headers) ok = ok && headers.Add(line);
  if (!ok) return fail("out of memory");

  auto handle = Acquire();
  if (!handle->ok()) return fail(handle->Failure());
  CURL* easy = handle->easy;
  handle->error[0] = '\0';

  Sink sink;
  sink.limit = options_.body_limit;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &sink);
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    static const char kEmpty[] = "";
    const char* data = request.body != nullptr ? request.body->data() : kEmpty;
    curl_off_t size = request.body != nullptr ? static_cast<curl_off_t>(request.body->size()) : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     request.method == "POST" ? nullptr : std::string(request.method).c_str());
  }

  CURLM* multi = handle->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    Release(std::move(handle));
    return fail("cannot start the exchange");
  }

  std::atomic<bool> stop{false};
  CURLcode result = CURLE_OK;
  bool finished = false;
  std::string multi_error;
  {
    // Runs at once if the context has already ended.
    auto wake = ctx->OnDone([&stop, multi] {
      stop.store(true, std::memory_order_release);
      curl_multi_wakeup(multi);
    });
    while (!stop.load(std::memory_order_acquire)) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
    // Leaving the scope unregisters the wake-up, waiting for it if it runs
    // right now, before the handle can go to another call.
  }
  curl_multi_remove_handle(multi, easy);
  // The header list and sink die with this call: make sure the pooled
  // handle does not keep pointers to them.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::string curl_error = handle->error;
  Release(std::move(handle));

  if (!finished) {
    if (!multi_error.empty()) return fail(multi_error);
    auto err = ctx->Err();
    return fail(err ? err->message() : "exchange aborted");
  }
  if (result != CURLE_OK) {
    std::string cause = curl_error.empty() ? curl_easy_strerror(result) : curl_error;
    if (sink.socket_error != 0) cause += " (socket: " + toolkit::ErrnoText(sink.socket_error) + ")";
    return fail(cause);
  }

  HttpReply reply;
  reply.status = status;
  reply.status_text = std::to_string(status);
  std::string_view reason = sink.reason;
  if (reason.empty()) reason = StandardStatusText(status);
  if (!reason.empty()) {
    reply.status_text += ' ';
    reply.status_text += reason;
  }
  reply.body = std::move(sink.body);
  return reply;
}

std::string_view StandardStatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace agent
