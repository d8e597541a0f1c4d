/*
 * Computes SHA-1 digests and Git object ids through a C library that also detects collisions. Each
 * Sha1 holds the library's context and a pointer to a table of three functions, picked by
 * processor; reset, update and finish call through it.
 */
#include "src/git/sha1.h"

extern "C" {
#include <sha1.h>

#if VORLAN_SHA1DC_V3
// The same code built for x86-64-v3 processors, under other names.
void vorlan_sha1dc_v3_init(SHA1_CTX*);
void vorlan_sha1dc_v3_update(SHA1_CTX*, const char*, size_t);
int vorlan_sha1dc_v3_final(unsigned char[20], SHA1_CTX*);
#endif
}

namespace vorlan::git {

namespace {

// One build's functions; a context must stay with the build that initialised it.
struct Sha1Code {
  void (*init)(SHA1_CTX*);
  void (*update)(SHA1_CTX*, const char*, size_t);
  int (*final)(unsigned char[20], SHA1_CTX*);
};

constexpr Sha1Code kPortableCode{SHA1DCInit, SHA1DCUpdate, SHA1DCFinal};

// The build for this processor: chosen once, before the first digest.
const Sha1Code& processor_code() {
#if VORLAN_SHA1DC_V3
  static constexpr Sha1Code kV3Code{vorlan_sha1dc_v3_init, vorlan_sha1dc_v3_update,
                                    vorlan_sha1dc_v3_final};
  static const bool v3 = __builtin_cpu_supports("x86-64-v3");
  if (v3) return kV3Code;
#endif
  return kPortableCode;
}

}  // namespace

struct Sha1::State {
  SHA1_CTX ctx;
  const Sha1Code* code = &processor_code();
};

Sha1::Sha1() : state_(std::make_unique<State>()) { reset(); }

// Switching builds abandons the digest in progress, hence the reset.
void Sha1::use_portable_code_for_testing() {
  state_->code = &kPortableCode;
  reset();
}
Sha1::~Sha1() = default;
// A moved-from object has no state and may only be assigned to or destroyed.
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::reset() { state_->code->init(&state_->ctx); }

void Sha1::update(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  // SHA1DCUpdate takes a size_t, but stay well within any 32-bit arithmetic it may do.
  constexpr size_t kStep = size_t{1} << 30;
  // 2.5 GiB goes in as 1, 1 and 0.5 GiB; empty input makes no call.
  while (size > 0) {
    size_t n = size < kStep ? size : kStep;
    state_->code->update(&state_->ctx, p, n);
    p += n;
    size -= n;
  }
}

void Sha1::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Result<ObjectId, Sha1CollisionError> Sha1::finish() {
  unsigned char out[20];
  int collision = state_->code->final(out, &state_->ctx);
  // The digest in `out` is dropped when a collision was found.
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
  // Git's ids cover this header before the body.
  h.update(object_header(kind, body.size()));
  h.update(body);
  return h.finish();
}

}  // namespace vorlan::git
