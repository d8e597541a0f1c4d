/*
 * Wraps an OpenSSL digest context for streaming SHA-256, with helpers for one-shot digests and
 * hexadecimal text. A failing OpenSSL call goes to internal_fault, so callers get no error value
 * to check.
 */
#include "src/git/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "src/base/thread.h"

namespace vorlan::git {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // The destructor of State still runs here, and freeing a null context does nothing.
  if (state_->ctx == nullptr) throw std::bad_alloc();
  reset();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    base::internal_fault("SHA-256 initialisation failed");
  }
}

void Sha256::update(const void* data, size_t size) {
  // Empty input skips OpenSSL, so `data` may be null when `size` is 0.
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) {
    base::internal_fault("SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) {
    base::internal_fault("SHA-256 finalisation failed");
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    // High half first: 0xaf becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace vorlan::git
