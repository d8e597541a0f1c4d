/*
 * Holds one OpenSSL digest context, allocated in the constructor and re-initialised by reset() for
 * each new digest. An OpenSSL failure goes to internal_fault() instead of reaching the caller as
 * an error value.
 */
#include "src/git/trailer_sha1.h"

#include <openssl/evp.h>

#include "src/base/thread.h"

namespace vorlan::git {

void TrailerSha1::FreeContext::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

TrailerSha1::TrailerSha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) base::internal_fault("no memory for a SHA-1 context");
  reset();
}

void TrailerSha1::reset() {
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) {
    base::internal_fault("OpenSSL's SHA-1 cannot be initialised");
  }
}

void TrailerSha1::update(const void* data, size_t size) {
  if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
    base::internal_fault("OpenSSL's SHA-1 refused input");
  }
}

ObjectId TrailerSha1::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // from_bytes() is given a pointer without a length, so the digest size must be checked first.
  if (EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1 || size != ObjectId::kSize) {
    base::internal_fault("OpenSSL's SHA-1 gave no digest");
  }
  return ObjectId::from_bytes(out);
}

ObjectId trailer_sha1(std::string_view bytes) {
  TrailerSha1 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace vorlan::git
