#include "agent/client/loopback.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <string>

#include "agent/client/http_transport.h"

namespace agent {

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // libcurl leaves out a zone ("%25eth0") when it reports the host.
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr;
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127;
  }
  // Only one dot is dropped: "localhost." matches, "localhost.." (ten characters) does not.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() == 9) {
    bool localhost = true;
    for (size_t i = 0; i < 9; i++) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      localhost = localhost && c == "localhost"[i];
    }
    if (localhost) return true;
  }
  // Only the dotted-quad form libcurl normalises every IPv4 spelling to.
  in_addr addr;
  std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

bool IsLoopbackUrl(std::string_view url) {
  EnsureCurlInitialized();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* host = nullptr;
  bool loopback = false;
  std::string text(url);
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    loopback = IsLoopbackHost(host);
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return loopback;
}

}  // namespace agent
