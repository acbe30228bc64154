/*
 * Drives the openssl command line through the shell to make a self-signed authority and the
 * certificates it signs, all kept as files in one directory. The constructor creates the authority
 * and immediately issues the loopback certificate. issue writes an extensions file, a key and a
 * request, then signs the request with the authority, while untrusted makes a self-signed leaf
 * instead. shared builds one authority per process on first use.
 */
#include "support/test_ca.hpp"

#include "support/temp_dir.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velmora::testing {
namespace {

void run(const std::string& command) {
  // Output is discarded so openssl's messages stay out of test logs; only the exit status is
  // checked.
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("test CA: command failed: " + command);
}

std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::string san_list(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) {
    const bool is_ip = !name.empty() && (std::isdigit(static_cast<unsigned char>(name[0])) != 0 || name[0] == ':');
    if (!list.empty()) list += ",";
    list += (is_ip ? "IP:" : "DNS:") + name;
  }
  return list;
}

}  // namespace

TestCa::TestCa(std::filesystem::path directory) : directory_(std::move(directory)) {
  std::filesystem::create_directories(directory_);
  ca_certificate_ = directory_ / "ca.pem";
  ca_key_ = directory_ / "ca.key";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Corvane Test CA' -keyout " + quote(ca_key_) +
      " -out " + quote(ca_certificate_) + " -addext basicConstraints=critical,CA:TRUE" +
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  loopback_ = issue("loopback", {"127.0.0.1", "localhost", "::1"});
}

ServerCertificate TestCa::issue(const std::string& name, const std::vector<std::string>& subject_alt_names) const {
  ServerCertificate out{directory_ / (name + ".pem"), directory_ / (name + ".key")};
  const auto request = directory_ / (name + ".csr");
  const auto extensions = directory_ / (name + ".ext");
  {
    // The stream is closed at the end of this block, so the file is complete before openssl reads
    // it.
    std::ofstream ext(extensions);
    ext << "subjectAltName=" << san_list(subject_alt_names) << "\n"
        << "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  }
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " + quote(out.key) + " -out " +
      quote(request));
  run("openssl x509 -req -days 2 -in " + quote(request) + " -CA " + quote(ca_certificate_) + " -CAkey " +
      quote(ca_key_) + " -CAcreateserial -extfile " + quote(extensions) + " -out " + quote(out.certificate));
  return out;
}

ServerCertificate TestCa::untrusted(const std::string& name) const {
  ServerCertificate out{directory_ / (name + ".pem"), directory_ / (name + ".key")};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name + "' -keyout " + quote(out.key) +
      " -out " + quote(out.certificate) + " -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
  return out;
}

const TestCa& TestCa::shared() {
  // Removed with its directory when the test binary ends.
  struct Holder {
    TempDir dir;
    TestCa ca{dir.path()};
  };
  // A function-local static is built once, even with concurrent first calls; `dir` is declared
  // first so the directory exists before the authority is made in it.
  static const Holder holder;
  return holder.ca;
}

}  // namespace velmora::testing
