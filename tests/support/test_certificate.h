// Test support: a self-signed certificate for 127.0.0.1, made with the
// openssl command in a fresh temporary directory that is removed afterwards.
// Header-only so that any test binary can include it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "toolkit/child.h"

namespace test_support {

class TestCertificate {
 public:
  TestCertificate() {
    auto made = toolkit::RunChild(
        toolkit::Context::Background(),
        {.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key(), "-out", cert()}});
    ok_ = made && made->success();
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  bool ok() const { return ok_; }
  std::string cert() const { return dir_.Path("cert.pem"); }
  std::string key() const { return dir_.Path("key.pem"); }

 private:
  testutil::TempDir dir_;
  bool ok_ = false;
};

}  // namespace test_support
