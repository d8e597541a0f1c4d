/*
 * Picks the sanitiser by exact path; a null result means the bytes stay unchanged.
 */
#include "src/storage/content_transform.h"

#include "src/storage/sanitized_config.h"

namespace vorlan::storage {

ContentTransform lookup_transform(std::string_view path) {
  if (path == ".git/config" || path == ".git/config.worktree") return &sanitize_config;
  return nullptr;
}

}  // namespace vorlan::storage
