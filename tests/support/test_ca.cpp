/*
 * Makes a throwaway certificate authority and a server certificate in memory with OpenSSL, then
 * leaves them behind as PEM files and DER strings. The constructor sets the order: the CA signs
 * itself first, because the server certificate and both revocation lists take their issuer name,
 * key identifier and signature from it. Keys and certificates are held by owning pointers that end
 * with the constructor, so afterwards the CA's private key exists nowhere. A failure caught by
 * check() leaves as an exception and fails the test that asked for the CA.
 */
#include "support/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

namespace orvelvpn::test {

namespace {

// One deleter for four OpenSSL types: the pointer type picks the overload, so each object reaches
// its own free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// The exception names the step that failed. When it leaves the TestCa constructor, the members
// already built are destroyed, the temporary directory among them.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// On P-256 the r and s of a signature take at most 32 bytes each, the length that
// full_length_signature compares with.
Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// An extension of a certificate (cert) or of a revocation list (crl), by its issuer.
std::unique_ptr<X509_EXTENSION, Free> make_ext(X509* issuer, X509* cert, X509_CRL* crl, int nid,
                                               const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" value is computed from the public key of cert, and "keyid" is read from issuer, so
  // both must already carry these when an extension is made.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, crl, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "extension");
  return ext;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  // X509_add_ext stores a copy, so the temporary extension may be freed at the end of the
  // statement; -1 appends it.
  check(X509_add_ext(cert, make_ext(issuer, cert, nullptr, nid, value).get(), -1) == 1, "add extension");
}

// Tells whether both halves of the signature need all 32 bytes. Leading zero bytes are not
// counted: an r of 2^248 takes 32 bytes, while 2^248 - 1 takes 31 and gives false.
bool full_length_signature(const X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  const unsigned char* der = sig->data;
  ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &der, sig->length);
  if (!ecdsa) return true;  // not ECDSA
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s still belong to ecdsa, so they are measured before it is freed.
  ECDSA_SIG_get0(ecdsa, &r, &s);
  const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(ecdsa);
  return full;
}

// Without an issuer the certificate names and signs itself; issuer and issuer_key are therefore
// given together or both left null.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const std::string& crl_url = "") {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  std::random_device rd;
  // The mask keeps 31 bits, so the number stays positive where long has 32 bits, as on Windows. A
  // revocation list identifies the certificate by this number.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() & 0x7fffffff));
  // Valid from an hour ago, so a clock that lags a little still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("OrvelVPN tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the subject has to be filled in
  // before this point.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // A client that connects by address compares it with the IP entries; a DNS entry would not
    // match.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (!crl_url.empty())
      add_ext(cert.get(), signer, NID_crl_distribution_points, ("URI:" + crl_url).c_str());
  }
  // Signed again until r and s of the ECDSA signature fill their 32 bytes each: Wine's
  // crypt32 refuses a signature with a shorter one (about one in a hundred), which would make
  // a verified connection fail now and then.
  for (int attempt = 0;; ++attempt) {
    // Each ECDSA signature uses a new random number, so signing the same contents again gives
    // another r and s. After 101 signatures the last one is kept as it is.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    if (full_length_signature(cert.get()) || attempt == 100) break;
  }
  return cert;
}

// A revocation list of the CA, valid for a week, listing `revoked` when given.
std::string make_crl(X509* ca, EVP_PKEY* ca_key, X509* revoked) {
  std::unique_ptr<X509_CRL, Free> crl(X509_CRL_new());
  check(crl != nullptr, "CRL");
  // Here 1 means version 2, which a revocation list needs to carry extensions.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca));
  // Given null, X509_gmtime_adj allocates the time; the setters below copy it, so it is freed
  // here.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, -3600), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, 7L * 24 * 3600),
                                                             ASN1_TIME_free);
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  if (revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked));
    X509_REVOKED_set_revocationDate(entry, last.get());
    // The list takes ownership of entry, which must not be freed separately.
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  check(
      X509_CRL_add_ext(
          crl.get(), make_ext(ca, nullptr, crl.get(), NID_authority_key_identifier, "keyid").get(), -1) == 1,
      "add CRL extension");
  // The signature covers entries and extensions, so it comes after both.
  check(X509_CRL_sign(crl.get(), ca_key, EVP_sha256()) > 0, "CRL signing");
  // A null pointer makes i2d_X509_CRL allocate the buffer, which is then released with
  // OPENSSL_free. The length is passed on because DER may contain zero bytes.
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(crl.get(), &der);
  check(n > 0, "CRL encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  check(f != nullptr, "open certificate file");
  // The result is checked only after fclose, so a failed write does not leave the file open.
  bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "write certificate");
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  check(f != nullptr, "open key file");
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

}  // namespace

TestCa::TestCa(const std::string& crl_url)
    : ca_cert_(dir_.path() / "ca.pem"),
      server_cert_(dir_.path() / "server.pem"),
      server_key_(dir_.path() / "server-key.pem") {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "OrvelVPN test CA", nullptr, nullptr, true);
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, crl_url);
  crl_ = make_crl(ca.get(), ca_key.get(), nullptr);
  // Same CA and key as the empty list: the two differ in the server's entry, so a test can swap
  // one for the other.
  crl_revoking_server_ = make_crl(ca.get(), ca_key.get(), server.get());
  write_cert(ca_cert_, ca.get());
  write_cert(server_cert_, server.get());
  write_key(server_key_, server_key.get());
}

const TestCa& TestCa::shared() {
  // Built on the first call, then shared; its directory is removed when the process ends normally.
  static TestCa ca;
  return ca;
}

}  // namespace orvelvpn::test
