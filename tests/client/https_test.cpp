// HTTPS: the controller's certificate is verified, against the system's
// authorities by default or a test authority handed to the client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client_fixture.h"

namespace clienttest {
namespace {

// A self-signed certificate for 127.0.0.1, made with the openssl command in
// a fresh temporary directory that is removed afterwards.
class TestCertificate {
 public:
  TestCertificate() {
    char pattern[] = "/tmp/client-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout " +
        key() + " -out " + cert() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~TestCertificate() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST_F(ClientTest, HTTPSVerifiesTheCertificate) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a test certificate";
  controller::Options options;
  options.tls_cert_file = certificate.cert();
  options.tls_key_file = certificate.key();
  StartController(options, 10, agent::ClientOptions{.ca_file = certificate.cert()});
  ASSERT_EQ(server->BaseURL().rfind("https://", 0), 0u);
  RegisterClient();
  auto ids = server->QueueCommand({});
  for (int i = 0; i < 5; i++) ASSERT_TRUE(client->CommandStatus(ctx, ids.command_id));
  auto got = server->Requests(controller::Endpoint::kCommandStatus);
  for (const auto& r : got) EXPECT_EQ(r.remote_port, got[0].remote_port);

  // Without the test authority the same server is not trusted.
  agent::Client untrusting(MakeConfig(server->BaseURL(), server->registration_token()));
  auto refused = untrusting.Register(ctx, SampleRegistration());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<agent::APIError>(), nullptr);
  EXPECT_EQ(refused.error().message().rfind("Post \"https://127.0.0.1:", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace clienttest
