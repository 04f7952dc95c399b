// The wrapper's run: the command line, the settings file, the node's banner folder and lock,
// KELVO started and waited for, and what its run did.
#pragma once

#include <string>
#include <string_view>

namespace node {

/// The whole program: the exit code (0 the run did its work, 1 it did not or was not
/// started, 2 a usage error; KELVO's own with --kelvo-status once KELVO has run).
int Main(int argc, char** argv);

/// What KELVO's run left undone, with its remedy, from how it ended (`exit_code` 0 to 255,
/// or 128 + the signal when `signaled`) and the first line it wrote on its status
/// descriptor; empty when the run did its work.
struct RunFacts {
  int exit_code = 0;
  bool signaled = false;
  std::string status;    // the status line, without its line feed
  std::string node;      // the node, as given
  std::string runner;    // the user this program runs as
  std::string ra;        // RA as a message shows it, "(not set)" when unset
  std::string env_file;  // the settings file, as a message shows it
  std::string program;   // the board's KELVO, as a message shows it
};
std::string RunCause(const RunFacts& facts);

}  // namespace node
