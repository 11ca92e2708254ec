#pragma once
// The `corvel` command line: argument parsing and one function per command.

namespace corvel_cli {

/// Parses the arguments, runs the command and returns the process's exit status: 0 on
/// success, 1 when the daemon refused or could not be reached, 2 for a bad command line.
int run(int argc, char** argv);

}  // namespace corvel_cli
