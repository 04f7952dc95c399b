// For the platform's tests: runs a piece of code in a child process after platform::Init,
// with a pseudo-terminal as its controlling terminal (or none), and gives back what the
// terminal and the child's standard output received, its exit status and how long it ran.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_support.h"

namespace platform::testing {

struct EnvSetting {
  const char* name;
  const char* value;  // nullptr: unset
};

struct ChildRun {
  std::string terminal;  // what the terminal received; its output processing makes LF CR LF
  std::string standard_output;
  int exit_status = -1;  // 128 + the signal when a signal ended it
  long elapsed_ms = 0;
};

struct ChildSetup {
  bool with_terminal = true;  // false: a session of its own, without a controlling terminal
  // Standard output on the terminal too; else a pipe, so that console bytes that leak to
  // standard output show.
  bool output_on_terminal = false;
};

inline void ApplyEnvironment(const std::vector<EnvSetting>& environment) {
  for (const EnvSetting& setting : environment) {
    if (setting.value == nullptr) {
      unsetenv(setting.name);
    } else {
      setenv(setting.name, setting.value, 1);
    }
  }
}

/// The child ends through exit(0) after `body` unless `body` ends it, so that exit hooks
/// run as in the program.
inline ChildRun RunInChild(const std::vector<EnvSetting>& environment,
                           const std::function<void()>& body, ChildSetup setup = {}) {
  ChildRun run;
  int output_pipe[2];
  if (pipe(output_pipe) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  int master = -1;
  pid_t pid = setup.with_terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    close(output_pipe[0]);
    close(output_pipe[1]);
    return run;
  }
  if (pid == 0) {
    if (!setup.with_terminal) setsid();
    if (!setup.output_on_terminal) dup2(output_pipe[1], STDOUT_FILENO);
    close(output_pipe[0]);
    close(output_pipe[1]);
    ApplyEnvironment(environment);
    char name[] = "KELVO";
    char* argv[] = {name, nullptr};
    platform::Init(1, argv);
    body();
    std::exit(0);
  }
  close(output_pipe[1]);
  ReadUntilEnd(master, run.terminal, output_pipe[0], run.standard_output);
  close(output_pipe[0]);
  if (master >= 0) close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace platform::testing
