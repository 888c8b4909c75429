// TrustStore: the authorities an HTTP transport's TLS connections verify
// against (the system bundle, plus an extra file when one is given), parsed
// once and shared by every connection of the transport, and parsed again
// once it is older than max_age, so that a changed bundle comes into force
// without a restart.
//
// libcurl would parse the bundle itself for each handle that connects (and,
// with Debian's default certificate directory beside the bundle, for every
// new connection): about 25 ms of CPU and 0.5 MiB of memory each time, here.
//
// Ownership: each Acquire gives a reference of its own to the store; the
// TrustStore drops its own when it parses anew or is destroyed.
// Thread-safety: every member may be called from any thread; the store
// itself is safe to share between connections (OpenSSL locks it).
#pragma once

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <string>

#include "toolkit/context.h"
#include "toolkit/error.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace agent {

class TrustStore {
 public:
  // bundle or extra may be empty (not read); not both.
  TrustStore(std::string bundle, std::string extra, std::chrono::seconds max_age);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // A reference to the current store, parsing the files when there is none
  // yet or it has grown too old; the caller frees it (X509_STORE_free).
  // Fails when a file cannot be read or holds no certificate.
  toolkit::Result<X509_STORE*> Acquire() EXCLUDES(mu_);

  // Sets up a handle's connections to verify against the store (an
  // OpenSSL-built libcurl's SSL context hook). False when this libcurl
  // cannot: the handle then keeps libcurl's own authorities.
  bool InstallInto(CURL* easy);

 private:
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* self);
  toolkit::Result<X509_STORE*> Load() const;

  const std::string bundle_;
  const std::string extra_;
  const std::chrono::seconds max_age_;
  toolkit::Mutex mu_;
  X509_STORE* store_ GUARDED_BY(mu_) = nullptr;
  toolkit::Clock::time_point loaded_at_ GUARDED_BY(mu_);
};

}  // namespace agent
