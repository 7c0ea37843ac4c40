#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace orvelvpn::test {

// A throwaway certificate authority and one server certificate it signed, made fresh at
// run time (no key is ever committed). The server certificate names 127.0.0.1, ::1 and
// localhost. Files live in a temporary directory that goes away with the object.
class TestCa {
 public:
  // crl_url: where the server certificate says its CA's revocation list is; empty: nowhere.
  explicit TestCa(const std::string& crl_url = "");
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // One per test process, for the common case.
  static const TestCa& shared();

  const std::filesystem::path& ca_cert() const { return ca_cert_; }          // PEM; what clients trust
  const std::filesystem::path& server_cert() const { return server_cert_; }  // PEM
  const std::filesystem::path& server_key() const { return server_key_; }    // PEM, unencrypted

  // The CA's revocation list (DER), empty or listing the server certificate.
  const std::string& crl() const { return crl_; }
  const std::string& crl_revoking_server() const { return crl_revoking_server_; }

  // Makes the client's system trust store this CA for the scope (SSL_CERT_FILE).
  ScopedEnv trust() const { return ScopedEnv("SSL_CERT_FILE", ca_cert_.string()); }

 private:
  TempDir dir_;
  std::filesystem::path ca_cert_, server_cert_, server_key_;
  std::string crl_, crl_revoking_server_;
};

}  // namespace orvelvpn::test
