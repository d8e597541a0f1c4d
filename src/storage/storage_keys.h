// The names of shared storage roots. A working tree's canonical path gives two keys: the store
// key, a name-based UUID (version 8) of the path, and the shared root key, the tree's cleaned
// last path component followed by the first 8 hexadecimal digits of a SipHash-1-3 of the path.
// Both are stable across runs and machines, so every codebase of one tree finds the same root.
//
// Free functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlan::storage {

// SipHash-1-3 (one compression round, three finalisation rounds) with both keys zero.
uint64_t siphash13_zero_keys(std::string_view bytes);

// The first 16 bytes of SHA-256 over "codebase-snapshot:" and `canonical_path`, with the version
// (8) and RFC 4122 variant bits set, written as a hyphenated lower-case UUID (36 characters).
std::string store_key(std::string_view canonical_path);

// "<name>-<8 hex digits>": the last component with every character other than an ASCII letter,
// digit or "-" turned into "_", cut to 32 characters, "_" trimmed at both ends ("root" if that
// leaves nothing); the digits are the first 8 of the SipHash-1-3 of the path's 64-bit
// little-endian length followed by the path (invalid UTF-8 replaced by U+FFFD).
std::string shared_root_key(std::string_view canonical_path);

}  // namespace vorlan::storage
