#pragma once
// A self-signed certificate for "localhost" and its key, made by openssl for a test's TLS server.

#include <filesystem>
#include <string>

namespace velkor::testing {

struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Written into `dir` as <name>-cert.pem and <name>-key.pem; throws std::runtime_error when openssl fails.
TestCertificate make_certificate(const std::filesystem::path& dir, const std::string& name = "relay");

}  // namespace velkor::testing
