// The safe copy of a user's `.git/config` (or `config.worktree`) that a snapshot carries: a fixed
// three-line comment header, then only the entries that a built-in allowlist of sections and keys
// admits, with user name, password, query and fragment removed from remote URLs. Everything the
// allowlist does not name is dropped (credential helpers, extra headers, include paths, identity,
// url rewrites, ...); include directives are never followed. A branch's remote or push remote
// that is a URL (as `git push -u URL` records it) is redacted like a remote's URL.
//
// Pure function of its input bytes; never fails; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::storage {

// The first 217 bytes of every sanitised configuration; alone when nothing is admitted or the
// input is not a configuration file git would read.
inline constexpr std::string_view kSanitizedConfigHeader =
    "# This file was sanitized by Quokka's codebase snapshot pipeline.\n"
    "# The user's on-disk .git/config was filtered through a strict default-deny\n"
    "# allowlist of sections and keys, with userinfo redacted from remote URLs.\n";
static_assert(kSanitizedConfigHeader.size() == 217);

// The sanitised text of the raw configuration `raw` (any bytes, any length). Admitted sections
// and entries keep their input order, their spelling and their repetitions, and git reads every
// admitted value back exactly as it read the original: a key written alone on its line (true to
// git) stays alone, and a subsection of the older dotted form `[branch.Main]`, which git reads in
// lower case, is written as `[branch "main"]`.
std::string sanitize_config(std::string_view raw);

}  // namespace vorlan::storage
