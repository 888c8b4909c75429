// The shared store of trusted authorities: parsed once and shared, parsed
// again when it has grown old, and the last good one kept while a file
// cannot be read.
#include "agent/client/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/test_certificate.h"

namespace agent {
namespace {

using test_support::TestCertificate;

struct StoreRef {
  X509_STORE* store;
  ~StoreRef() { X509_STORE_free(store); }
};

// How many certificates the store holds.
int Certificates(X509_STORE* store) {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) count++;
  }
  return count;
}

TEST(TrustStore, SharesOneParseUntilItGrowsOld) {
  TestCertificate bundle, extra;
  ASSERT_TRUE(bundle.ok() && extra.ok());
  struct Case {
    const char* name;
    std::chrono::seconds max_age;
    bool parsed_again;
  };
  for (const Case& c : {Case{"young", std::chrono::hours(1), false},
                        Case{"old at once", std::chrono::seconds(0), true}}) {
    SCOPED_TRACE(c.name);
    TrustStore trust(bundle.cert(), extra.cert(), c.max_age);
    auto first = trust.Acquire();
    ASSERT_TRUE(first) << first.error().message();
    StoreRef first_ref{*first};
    EXPECT_EQ(Certificates(*first), 2) << "the bundle and the extra file";
    auto second = trust.Acquire();
    ASSERT_TRUE(second);
    StoreRef second_ref{*second};
    EXPECT_EQ(*second != *first, c.parsed_again);
    EXPECT_EQ(Certificates(*second), 2);
  }
}

TEST(TrustStore, UnreadableFiles) {
  TestCertificate bundle;
  ASSERT_TRUE(bundle.ok());
  const std::string missing = bundle.cert() + ".missing";

  // Nothing parsed yet: the failure is the answer, naming the file.
  TrustStore never(bundle.cert(), missing, std::chrono::hours(1));
  auto refused = never.Acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot read trusted authorities from " + missing);

  // A bundle that cannot be read at renewal (being rewritten) leaves the
  // last store in force.
  const std::string copy = bundle.cert() + ".copy";
  std::filesystem::copy_file(bundle.cert(), copy);
  TrustStore renewing(copy, "", std::chrono::seconds(0));
  auto first = renewing.Acquire();
  ASSERT_TRUE(first);
  StoreRef first_ref{*first};
  std::remove(copy.c_str());
  auto kept = renewing.Acquire();
  ASSERT_TRUE(kept) << kept.error().message();
  StoreRef kept_ref{*kept};
  EXPECT_EQ(*kept, *first);
}

}  // namespace
}  // namespace agent
