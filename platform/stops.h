// Stops held over a few milliseconds of work that must not be cut: SIGTERM, SIGHUP and
// SIGINT (the bridge's stop, a closed terminal, Ctrl-C) wait while a StopHold stands, and
// one that came meanwhile ends the process right after, as that signal would have ended
// it, so that whoever sent it sees the process killed by it.
#pragma once

#include <signal.h>

namespace platform {

class StopHold {
 public:
  /// Holds the stops; they are already held when a parent left them blocked.
  StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
  /// Lets the stops in again: a stop that came meanwhile ends the process here, by its
  /// signal's default action (a handler a caller installed is not run).
  ~StopHold();

 private:
  sigset_t old_mask_ = {};
};

}  // namespace platform
