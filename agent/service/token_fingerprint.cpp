/*
 * Hashes the trimmed token with SHA-256 and hex-encodes the digest's first six bytes.
 */
#include "agent/service/token_fingerprint.h"

#include <openssl/evp.h>

#include "toolkit/hex.h"
#include "toolkit/text.h"

namespace agent {

std::string TokenFingerprint(std::string_view token) {
  token = toolkit::TrimSpace(token);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length < 6) {
    // On a failed digest, twelve zeros keep the fingerprint's fixed length.
    return "000000000000";
  }
  return toolkit::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 6));
}

}  // namespace agent
