#include "platform/stops.h"

#include <array>

namespace platform {
namespace {

constexpr std::array<int, 3> kStops = {SIGTERM, SIGHUP, SIGINT};

sigset_t StopSet() {
  sigset_t set = {};
  sigemptyset(&set);
  for (const int stop : kStops) sigaddset(&set, stop);
  return set;
}

}  // namespace

StopHold::StopHold() {
  const sigset_t stops = StopSet();
  sigprocmask(SIG_BLOCK, &stops, &old_mask_);
}

StopHold::~StopHold() {
  sigset_t pending = {};
  sigpending(&pending);
  for (const int stop : kStops) {
    // Held already before us (the parent's choice): it stays held, and pending.
    if (sigismember(&pending, stop) == 1 && sigismember(&old_mask_, stop) != 1) {
      // Its default action, whatever handler stands, ends the process once it is let in.
      signal(stop, SIG_DFL);
    }
  }
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace platform
