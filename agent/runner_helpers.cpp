// Small functions of the runner that other parts of the agent use too.
#include <openssl/evp.h>

#include "agent/runner.h"
#include "toolkit/text.h"

namespace agent {

using toolkit::ContextPtr;
using toolkit::Error;

bool sleepContext(const ContextPtr& ctx, std::chrono::steady_clock::duration duration) {
  return toolkit::SleepFor(ctx, duration);
}

bool isAuthenticationError(const Error& err) {
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return false;
  std::string message = toolkit::FoldCase(api->Message);
  return message.find("agent token") != std::string::npos ||
         message.find("not registered") != std::string::npos;
}

std::string tokenFingerprint(std::string_view token) {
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
