// The program's own options, which stand apart from a run: help, the version and the check.
#pragma once

namespace driver {

/// Handles a command line that asks for help, the version or a check, and gives its exit
/// code; -1 when the command line is a run's.
int StartOption(int argc, char** argv);

}  // namespace driver
