// The lines on standard error of failures that last. A failure that comes back at every try while
// the same cause stands in its way (each snapshot of a burst, each flush, each start of a
// codebase, each "initialize") is said the first time only: the process remembers, for each
// subject (a codebase's snapshots, its staging, the storage root's lock), the line it said last.
// Another cause is said anew; a success of the subject forgets the line, so that the failure's
// return is said again.
//
// Threads: any. The memory is the process's, as its standard error is, guarded by a mutex that
// is held across the write, so that two threads meeting one cause say it once.
#pragma once

#include <string>

namespace vorlan::base {

// Writes `line` (ending in a line feed) on standard error in one write, unless it is the line
// last said for `subject`; remembers it. True when written.
bool say_once(const std::string& subject, const std::string& line);

// The subject succeeded: the next line said for it is written whatever it is.
void forget_said(const std::string& subject);

}  // namespace vorlan::base
