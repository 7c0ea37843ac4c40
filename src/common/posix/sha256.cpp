/*
 * Computes SHA-256 through an OpenSSL digest context that State owns. The constructor starts the
 * digest, update feeds it in call order and hex finalizes it, so hex comes last.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace orvelvpn {

namespace {
Error failed() { return Error("Не удалось вычислить SHA-256", ErrorKind::OSError); }
}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // When this throws, state_ is already built and its destructor still frees the context;
  // EVP_MD_CTX_free accepts null.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) throw failed();
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) throw failed();
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &size) != 1) throw failed();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

}  // namespace orvelvpn
