// The bundle check through CryptoAPI: the Windows build links no OpenSSL.
#include <windows.h>
//
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "net/http_client_internal.hpp"

namespace orvelvpn::net::detail {

bool _can_load_bundle(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::string_view PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view PEM_END = "-----END CERTIFICATE-----";
  // The search resumes just past the BEGIN marker, so a block that fails to decode or parse is
  // skipped and the next one still gets its chance.
  for (std::size_t at = text.find(PEM_BEGIN); at != std::string::npos;
       at = text.find(PEM_BEGIN, at + PEM_BEGIN.size())) {
    const std::size_t stop = text.find(PEM_END, at);
    // Without an END marker from here on, no later block can be complete either.
    if (stop == std::string::npos) return false;
    const std::string_view pem(text.data() + at, stop + PEM_END.size() - at);
    // The first call only reports the size needed; the second fills the buffer and sets `size` to
    // the bytes written, which is the length the parser gets.
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
      continue;
    // Valid base64 is not enough: the bytes must also parse as an X.509 certificate.
    if (PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING,
                                                           reinterpret_cast<const BYTE*>(der.data()), size)) {
      CertFreeCertificateContext(cert);
      return true;
    }
  }
  return false;
}

}  // namespace orvelvpn::net::detail
