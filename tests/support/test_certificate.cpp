/*
 * Has the openssl command line tool write a key and a self-signed certificate, and returns their
 * paths once it has succeeded.
 */
#include "support/test_certificate.hpp"

#include <chrono>
#include <stdexcept>

#include "utils/process.hpp"

namespace velkor::testing {

TestCertificate make_certificate(const std::filesystem::path& dir, const std::string& name) {
  TestCertificate out{dir / (name + "-cert.pem"), dir / (name + "-key.pem")};
  // -nodes leaves the key unencrypted, so a server can load it without a passphrase.
  auto run = run_capture("openssl",
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                          "-addext", "subjectAltName=DNS:localhost", "-keyout", out.key.string(), "-out",
                          out.cert.string()},
                         std::chrono::seconds(60));
  if (!run || !run->status.success()) throw std::runtime_error("openssl could not make a certificate");
  return out;
}

}  // namespace velkor::testing
