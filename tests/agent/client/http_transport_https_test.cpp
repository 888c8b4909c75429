// HTTPS: the controller's certificate is verified, against the system's
// authorities by default or a test authority handed to the client.
#include <gtest/gtest.h>

#include "support/client_fixture.h"
#include "support/test_certificate.h"

namespace clienttest {
namespace {

using test_support::TestCertificate;

TEST_F(ClientTest, HTTPSVerifiesTheCertificate) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok()) << "openssl could not make a test certificate";
  controller::Options options;
  options.tls_cert_file = certificate.cert();
  options.tls_key_file = certificate.key();
  StartController(options, 10, agent::ClientOptions{.ca_file = certificate.cert()});
  ASSERT_EQ(server->BaseUrl().rfind("https://", 0), 0u);
  RegisterClient();
  auto ids = server->QueueCommand({});
  for (int i = 0; i < 5; i++) ASSERT_TRUE(client->CommandStatus(ctx, ids.command_id));
  auto got = server->Requests(controller::Endpoint::kCommandStatus);
  for (const auto& r : got) EXPECT_EQ(r.remote_port, got[0].remote_port);

  // Without the test authority the same server is not trusted.
  agent::Client untrusting(MakeConfig(server->BaseUrl(), server->registration_token()));
  auto refused = untrusting.Register(ctx, SampleRegistration());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<agent::ApiError>(), nullptr);
  EXPECT_EQ(refused.error().message().rfind("Post \"https://127.0.0.1:", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace clienttest
