/*
 * Fingerprints a token as the SHA-256 of its trimmed text, spelled as twelve lower-case hex digits
 * from the digest's first six bytes.
 */
#include "agent/token_fingerprint.h"

#include <openssl/evp.h>

#include "toolkit/text.h"

namespace agent {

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
    // High nibble first: byte 0xa5 gives "a5".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace agent
