// The shared TLS client context: made once, made again when the trust store changes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/tls/context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(TlsClientContext, IsSharedUntilTheTrustStoreSettingOrFileChanges) {
  const auto saved = environment::get("SSL_CERT_FILE");
  testing::TempDir dir;
  const fs::path first = dir.path() / "first.pem";
  const fs::path second = dir.path() / "second.pem";
  fs::copy_file(testing::TestCa::shared().trust_file(), first);
  fs::copy_file(testing::TestCa::shared().trust_file(), second);

  environment::set("SSL_CERT_FILE", first.string());
  const auto made = tls::client_context();
  ASSERT_TRUE(made) << made.error();
  const auto again = tls::client_context();
  ASSERT_TRUE(again);
  EXPECT_EQ(made->get(), again->get()) << "one context while nothing changed";

  environment::set("SSL_CERT_FILE", second.string());
  const auto other_file = tls::client_context();
  ASSERT_TRUE(other_file);
  EXPECT_NE(other_file->get(), made->get()) << "another trust file";

  {
    std::ofstream append(second, std::ios::app);
    append << "\n";
  }
  const auto changed_file = tls::client_context();
  ASSERT_TRUE(changed_file);
  EXPECT_NE(changed_file->get(), other_file->get()) << "the trust file changed";

  environment::set("SSL_CERT_FILE", saved);
}

}  // namespace
}  // namespace velmora
