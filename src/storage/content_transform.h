// Which captured `.git` files go into a snapshot through a content transform instead of byte for
// byte: exactly ".git/config" and ".git/config.worktree" (compared bytewise, letter case
// included), whose content is replaced by its sanitised form. Such a file is never reused by its
// stat data: it is read whole and transformed on every snapshot, and stored with mode 100644.
//
// Pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::storage {

// Turns a file's raw bytes into the bytes the snapshot stores.
using ContentTransform = std::string (*)(std::string_view raw);

// The transform for the snapshot path `path`, or nullptr when it is stored as it is.
ContentTransform lookup_transform(std::string_view path);

}  // namespace vorlan::storage
