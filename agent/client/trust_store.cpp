#include "agent/client/trust_store.h"

#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <utility>

namespace agent {

TrustStore::TrustStore(std::string bundle, std::string extra, std::chrono::seconds max_age)
    : bundle_(std::move(bundle)), extra_(std::move(extra)), max_age_(max_age) {}

TrustStore::~TrustStore() {
  toolkit::MutexLock lock(&mu_);
  if (store_ != nullptr) X509_STORE_free(store_);
}

toolkit::Result<X509_STORE*> TrustStore::Load() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return toolkit::Fail("cannot make a certificate store");
  for (const std::string* file : {&bundle_, &extra_}) {
    if (file->empty()) continue;
    if (X509_STORE_load_file(store, file->c_str()) != 1) {
      ERR_clear_error();
      X509_STORE_free(store);
      return toolkit::Fail("cannot read trusted authorities from " + *file);
    }
  }
  // As libcurl sets up a store of its own: the trusted copy of a
  // certificate is preferred, and an intermediate authority that is trusted
  // itself ends the chain.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

toolkit::Result<X509_STORE*> TrustStore::Acquire() {
  toolkit::MutexLock lock(&mu_);
  const toolkit::Clock::time_point now = toolkit::Clock::now();
  // Parsed under the lock: connections that start meanwhile wait for this
  // parse rather than make their own.
  if (store_ == nullptr || now - loaded_at_ >= max_age_) {
    auto loaded = Load();
    if (loaded) {
      if (store_ != nullptr) X509_STORE_free(store_);
      store_ = *loaded;
    } else if (store_ == nullptr) {
      return toolkit::Fail(loaded.error());
    }
    // A bundle that cannot be read just now (being rewritten) leaves the
    // last one in force until the next renewal.
    loaded_at_ = now;
  }
  X509_STORE_up_ref(store_);
  return store_;
}

CURLcode TrustStore::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  auto store = static_cast<TrustStore*>(self)->Acquire();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  // The context takes the reference and drops the store libcurl set up.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), *store);
  return CURLE_OK;
}

bool TrustStore::InstallInto(CURL* easy) {
  // The hook hands over the TLS library's own context: only a libcurl built
  // on the OpenSSL this program was built with passes what it expects.
  static const bool same_openssl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string prefix = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).starts_with(prefix);
  }();
  if (!same_openssl) return false;
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext) != CURLE_OK) return false;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  // libcurl then reads no authorities itself: the store replaces its own.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  return true;
}

}  // namespace agent
