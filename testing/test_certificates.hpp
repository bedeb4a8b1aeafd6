// Certificates made at test time: a certificate authority and a server certificate signed by
// it (P-256 keys, SHA-256 signatures, valid from an hour ago for a day), for TLS servers in
// tests. Nothing here is ever trusted outside the test that made it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mobrel::testing {

struct TestCertificates {
  std::string authorityPEM;          // the CA certificate (what clients trust)
  std::string serverCertificatePEM;  // signed by the CA
  std::string serverKeyPEM;          // PKCS#8, unencrypted

  // A CA and a server certificate for `dnsNames` and `ipAddresses` (subject alternative
  // names). Throws std::runtime_error when OpenSSL fails.
  static TestCertificates make(const std::vector<std::string>& dnsNames = {"localhost"},
                               const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

  // Writes the CA certificate to `path` (a PEM bundle for a client's trust store).
  void writeAuthority(const std::filesystem::path& path) const;
};

}  // namespace mobrel::testing
