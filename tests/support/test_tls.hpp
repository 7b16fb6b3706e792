// Throw-away certificates for TLS tests: a CA made at test time, server certificates it issues, and a
// scope that makes the CA the only root the client trusts (SSL_CERT_FILE).
//
// Keys are fresh RSA 2048 keys; certificates are valid from an hour ago for a day. Not thread-safe to
// construct TrustedCa scopes concurrently (it changes the process environment).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace tarnwick::test {

class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "Tarnwick Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificatePem() const { return certPem_; }
  // A leaf certificate for these DNS names (and IP addresses, given as dotted text), signed by the CA;
  // the PEM holds the leaf then the CA certificate.
  TlsIdentity issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips = {}) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::string certPem_;
};

// While alive, SSL_CERT_FILE names a file holding only the CA's certificate (the previous value comes
// back afterwards).
class TrustedCa {
 public:
  explicit TrustedCa(const TestCa& ca);
  ~TrustedCa();
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace tarnwick::test
