#pragma once
// A certificate authority made at test time with openssl, and server certificates signed by it (P-256 keys, made
// in a millisecond where an RSA key takes a tenth of a second or more, in every test process), so that
// TLS doubles on loopback can be trusted through "SSL_CERT_FILE" exactly as the cloud is in production.

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

struct ServerCertificate {
  std::filesystem::path certificate;  // PEM, leaf only
  std::filesystem::path key;          // PEM, unencrypted
};

class TestCa {
 public:
  // Makes a new authority in `directory` (created if needed).
  explicit TestCa(std::filesystem::path directory);

  // The authority's certificate: the file to point "SSL_CERT_FILE" at.
  const std::filesystem::path& trust_file() const { return ca_certificate_; }

  // A server certificate for the given names ("127.0.0.1", "localhost", ...; IP addresses become IP SANs).
  ServerCertificate issue(const std::string& name, const std::vector<std::string>& subject_alt_names) const;

  // A certificate for 127.0.0.1 and localhost that no trusted authority vouches for (self-signed).
  ServerCertificate untrusted(const std::string& name) const;

  // The process-wide authority of a test binary, made once in a temporary directory, with a certificate for
  // 127.0.0.1 and localhost.
  static const TestCa& shared();
  const ServerCertificate& loopback() const { return loopback_; }

 private:
  std::filesystem::path directory_;
  std::filesystem::path ca_certificate_;
  std::filesystem::path ca_key_;
  ServerCertificate loopback_;
};

}  // namespace velmora::testing
