// Small functions of the runner that other parts of the agent use too.
#include <openssl/evp.h>

#include "agent/runner.h"
#include "toolkit/quote.h"
#include "toolkit/text.h"

namespace agent {

using toolkit::ContextPtr;
using toolkit::Error;

bool SleepContext(const ContextPtr& ctx, std::chrono::steady_clock::duration duration) {
  return toolkit::SleepFor(ctx, duration);
}

bool IsAuthenticationError(const Error& err) {
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return false;
  std::string message = toolkit::FoldCase(api->message);
  return message.find("agent token") != std::string::npos ||
         message.find("not registered") != std::string::npos;
}

std::string FailureLogText(std::string_view error_message) {
  constexpr size_t kLimit = 1000;
  std::string out;
  std::string_view rest = error_message;
  while (!rest.empty()) {
    char32_t rune;
    size_t n = toolkit::DecodeUTF8(rest, &rune);
    if (n == 0) n = 1;  // an invalid byte stands alone
    // One character at a time, so that the cut never splits an escape.
    std::string piece = toolkit::EscapeControls(rest.substr(0, n));
    if (out.size() + piece.size() > kLimit) break;
    out += piece;
    rest.remove_prefix(n);
  }
  return out;
}

std::string TokenFingerprint(std::string_view token) {
  token = toolkit::TrimSpace(token);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length < 6) {
    return "000000000000";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace agent
