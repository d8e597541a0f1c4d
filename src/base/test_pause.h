// The pauses through which tests of several programs on one storage stop a program at one of its
// exposed points (a reference's lock file written and not yet renamed, a damaged pack file locked
// and not yet renamed aside, a staged pack's temporary file written and not yet finished), so that
// another program can act at that very moment, or the stopped one be killed there, without
// guessing at timing.
//
// Free function; any thread. Costs one getenv() where no test asks for a pause.
#pragma once

namespace vorlan::base {

// When the environment variable `variable` names a file (a named pipe), opens it and reads it to
// its end, which for a pipe is when the test closes its writing end: the test knows the program
// has stopped when its own open of the pipe for writing returns. Nothing when it is unset or the
// file cannot be opened.
void pause_for_tests(const char* variable);

}  // namespace vorlan::base
