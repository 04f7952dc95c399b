// For the platform's tests: runs a piece of code in a child process after platform::Init,
// with a pseudo-terminal as its controlling terminal (or none), and gives back what the
// terminal and the child's standard output received, its exit status and how long it ran.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  std::vector<std::chrono::steady_clock::time_point> bell_times;  // when each BEL arrived
  std::chrono::steady_clock::time_point ended;
};

struct ChildSetup {
  bool with_terminal = true;  // false: a session of its own, without a controlling terminal
  // Standard output on the terminal too; else a pipe, so that console bytes that leak to
  // standard output show.
  bool output_on_terminal = false;
  // Standard input from a pipe holding these bytes, when set; else the terminal's (or, in
  // a session of its own, the test's).
  std::optional<std::string> input = std::nullopt;
  // Ends a child that waits without end, so that the test fails instead of hanging.
  unsigned limit_s = 0;
  // Runs in the parent for each BEL byte the child writes, while the child runs.
  std::function<void(pid_t)> on_bell = {};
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
  int input_pipe[2] = {-1, -1};
  if (pipe(output_pipe) != 0 || (setup.input && pipe(input_pipe) != 0)) {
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
    if (setup.input) {
      dup2(input_pipe[0], STDIN_FILENO);
      close(input_pipe[0]);
      close(input_pipe[1]);
    }
    if (setup.limit_s > 0) alarm(setup.limit_s);
    ApplyEnvironment(environment);
    char name[] = "KELVO";
    char* argv[] = {name, nullptr};
    platform::Init(1, argv);
    body();
    std::exit(0);
  }
  close(output_pipe[1]);
  if (setup.input) {
    close(input_pipe[0]);
    // Small inputs only: the pipe takes them whole before the child reads.
    if (write(input_pipe[1], setup.input->data(), setup.input->size()) !=
        static_cast<ssize_t>(setup.input->size())) {
      ADD_FAILURE() << "input not written";
    }
    close(input_pipe[1]);
  }
  ReadUntilEnd(master, run.terminal, output_pipe[0], run.standard_output,
               [&](std::string_view bytes) {
                 for (char byte : bytes) {
                   if (byte != '\a') continue;
                   run.bell_times.push_back(std::chrono::steady_clock::now());
                   if (setup.on_bell) setup.on_bell(pid);
                 }
               });
  close(output_pipe[0]);
  if (master >= 0) close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.ended = std::chrono::steady_clock::now();
  run.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - start).count();
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace platform::testing
