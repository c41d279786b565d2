// The kelvane program: its root command and the one place that declares
// every subcommand.
#pragma once

namespace kelvane::cli {

// Parses the arguments, runs one subcommand and returns the exit status:
// 0 on success and after help or version output; the command's own status
// when it ended with an "rdm: " line; 1 with "Error: <description>" for any
// other error; 64 for usage errors, printed with the usage text.
int runKelvane(int argc, char** argv);

}  // namespace kelvane::cli
