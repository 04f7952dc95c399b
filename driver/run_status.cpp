#include "driver/run_status.h"

#include <string>

#include "driver/archive_phase.h"
#include "driver/run_settings.h"
#include "platform/platform.h"
#include "platform/status.h"

namespace driver {

namespace {

/// The outcome, then what the run wrote to the terminal and its standard streams, so that
/// the wrapper, when it is the program dosemu2 started, can wait until all of it is shown.
void Outcome(const std::string& line) {
  platform::StatusLine(line);
  platform::StatusLine("output " + std::to_string(platform::OutputBytes()));
}

}  // namespace

void ReportNoConfiguration() { Outcome("no-configuration"); }

void ReportArchivePhaseDone() {
  const ArchivePhaseOutcome phase = LastArchivePhase();
  // The search tells a missing folder (or one that may not be listed) by 3 alone.
  if (phase.search == platform::kPathNotFound) {
    Outcome(std::string("no-work-folder ") + std::string(Settings().WorkDir.View()));
    return;
  }
  // The archives found, and those of them left alone.
  Outcome("done " + std::to_string(phase.found) + " " + std::to_string(phase.not_stamped));
}

}  // namespace driver
