#include "src/git/sha1.h"

extern "C" {
#include <sha1.h>
}

namespace vorlan::git {

struct Sha1::State {
  SHA1_CTX ctx;
};

Sha1::Sha1() : state_(std::make_unique<State>()) { reset(); }
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::reset() { SHA1DCInit(&state_->ctx); }

void Sha1::update(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // SHA1DCUpdate takes a size_t, but stay well within any 32-bit arithmetic it may do.
  constexpr size_t kStep = size_t{1} << 30;
  while (size > 0) {
    size_t n = size < kStep ? size : kStep;
    SHA1DCUpdate(&state_->ctx, p, n);
    p += n;
    size -= n;
  }
}

void Sha1::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Result<ObjectId, Sha1CollisionError> Sha1::finish() {
  unsigned char out[20];
  int collision = SHA1DCFinal(out, &state_->ctx);
  if (collision != 0) return Err(Sha1CollisionError{});
  return ObjectId::from_bytes(out);
}

Result<ObjectId, Sha1CollisionError> sha1(std::string_view bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

Result<ObjectId, Sha1CollisionError> hash_object(ObjectKind kind, std::string_view body) {
  Sha1 h;
  h.update(object_header(kind, body.size()));
  h.update(body);
  return h.finish();
}

}  // namespace vorlan::git
