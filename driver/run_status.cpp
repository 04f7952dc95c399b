#include "driver/run_status.h"

#include <string>

#include "driver/archive_phase.h"
#include "driver/run_settings.h"
#include "platform/platform.h"
#include "platform/status.h"

namespace driver {

void ReportNoConfiguration() { platform::StatusLine("no-configuration"); }

void ReportArchivePhaseDone() {
  const ArchivePhaseOutcome phase = LastArchivePhase();
  // The search tells a missing folder (or one that may not be listed) by 3 alone.
  if (phase.search == platform::kPathNotFound) {
    platform::StatusLine(std::string("no-work-folder ") + std::string(Settings().WorkDir.View()));
    return;
  }
  // The archives found, and those of them left alone.
  platform::StatusLine("done " + std::to_string(phase.found) + " " +
                       std::to_string(phase.not_stamped));
}

}  // namespace driver
