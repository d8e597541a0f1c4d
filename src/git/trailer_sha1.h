// TrailerSha1 is the streaming SHA-1 of checksums that only guard against corruption: the
// trailers of packs, pack indexes and index files. It is OpenSSL's SHA-1, which uses the CPU's
// SHA instructions where there are any, without collision detection; the digest is the same as
// Sha1's for any input that is no collision attack. Object ids never go through it: they keep
// Sha1, which detects such attacks.
//
// Ownership: one owner; not thread-safe; movable. Reusable: reset() starts a new digest.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "src/git/object_id.h"

namespace vorlan::git {

class TrailerSha1 {
 public:
  TrailerSha1();  // ready for input

  void reset();
  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the digest; reset() starts the next one.
  ObjectId finish();

 private:
  struct FreeContext {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, FreeContext> ctx_;
};

// The trailer checksum of `bytes` alone.
ObjectId trailer_sha1(std::string_view bytes);

}  // namespace vorlan::git
