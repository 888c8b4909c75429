// Small functions of the runner that other parts of the agent use too.
#include <openssl/evp.h>

#include "agent/runner.h"
#include "toolkit/hex.h"
#include "toolkit/quote.h"
#include "toolkit/text.h"

namespace agent {

using toolkit::ContextPtr;

bool SleepContext(const ContextPtr& ctx, std::chrono::steady_clock::duration duration) {
  return toolkit::SleepFor(ctx, duration);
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
  return toolkit::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 6));
}

}  // namespace agent
