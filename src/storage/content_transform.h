// Which captured `.git` files go into a snapshot through a content transform instead of byte for
// byte: exactly ".git/config" and ".git/config.worktree" (compared bytewise, letter case
// included), whose content is replaced by its sanitised form, stored with mode 100644. Such a
// file is read again whenever its stat data changed, like any captured file, and at every start
// of the engine also when it did not, so that a changed sanitising rule reaches the snapshot.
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
