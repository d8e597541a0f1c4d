// Random version 4 UUIDs in their canonical text form (36 characters: lower-case hexadecimal,
// hyphens after the 8th, 12th, 16th and 20th digit), drawn from the kernel's random source.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::server {

// A fresh random version 4 UUID. A failing random source is an internal fault (it throws).
std::string random_uuid_v4();

// Whether `text` is a version 4 UUID written canonically. The variant digit is not checked.
bool is_canonical_uuid_v4(std::string_view text);

}  // namespace vorlan::server
