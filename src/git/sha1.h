// Sha1 is the streaming SHA-1 behind every object id, with collision detection: input crafted
// to produce a SHA-1 collision (SHAttered, Shambles) is reported as an error value instead of a
// digest. Built on the reference collision-detection implementation, in the build that suits the
// processor (chosen once per process).
//
// Ownership: one owner; not thread-safe. Reusable: reset() starts a new digest.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "src/base/result.h"
#include "src/git/object_id.h"

namespace vorlan::git {

// The digest of input that the collision detection flagged as an attack.
struct Sha1CollisionError {
  std::string message() const { return "SHA-1 collision attack detected"; }
};

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void reset();
  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // Ends the digest; the object must be reset() before it is used again.
  Result<ObjectId, Sha1CollisionError> finish();

  // For tests: this digest runs the code built for any processor of the architecture instead of
  // the one chosen for this processor (the same digests, more slowly); starts a new digest.
  void use_portable_code_for_testing();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest of `bytes` alone.
Result<ObjectId, Sha1CollisionError> sha1(std::string_view bytes);
// The Git object id of `body` as an object of `kind`.
Result<ObjectId, Sha1CollisionError> hash_object(ObjectKind kind, std::string_view body);

}  // namespace vorlan::git
