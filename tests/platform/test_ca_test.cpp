/*
 * Checks that the shared test authority's loopback certificate passes openssl verify against the
 * authority's trust file, while a certificate from untrusted() does not.
 */
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::testing {
namespace {

TEST(TestCa, LoopbackCertificateVerifiesAgainstTheAuthorityOnly) {
  const auto& ca = TestCa::shared();
  const auto verify = [&](const std::filesystem::path& cert) {
    // Both paths are single-quoted for the shell and all output is discarded, so only the exit
    // status decides, with zero meaning verified.
    const std::string command = "openssl verify -CAfile '" + ca.trust_file().string() + "' '" + cert.string() +
                                "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  EXPECT_TRUE(verify(ca.loopback().certificate));
  EXPECT_FALSE(verify(ca.untrusted("stranger").certificate));
}

}  // namespace
}  // namespace velmora::testing
