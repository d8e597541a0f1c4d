// Lossy UTF-8: turns arbitrary bytes into valid UTF-8 text for display, replacing each invalid
// sequence (its longest valid-looking prefix, or a single bad byte) by U+FFFD. Paths are bytes,
// not text, and this is how they are shown inside messages.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::base {

// `bytes` unchanged when it is valid UTF-8; otherwise a copy with every maximal invalid subpart
// replaced by one U+FFFD ("\xEF\xBF\xBD").
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorlan::base
