#include "driver/run_status.h"

#include <string>

#include "driver/archive_phase.h"
#include "driver/run_settings.h"
#include "platform/platform.h"
#include "platform/status.h"

namespace driver {

void ReportNoConfiguration() { platform::StatusLine("no-configuration"); }

void ReportArchivePhaseDone() {
  // Asked only by a wrapper: a plain run searches its folder once, as it always has.
  if (!platform::StatusWanted()) return;
  const RunSettings& s = Settings();
  std::size_t archives = 0;
  const int search = platform::FindEntries(
      Concat<79>({s.WorkDir, "\\*.ZIP"}), platform::kAttrAnyEntry,
      [&archives](const platform::DirEntry&) {
        ++archives;
        return true;
      },
      platform::EntryDetail::kNameOnly);
  // The search tells a missing folder (or one that may not be listed) by 3 alone.
  if (search == platform::kPathNotFound) {
    platform::StatusLine(std::string("no-work-folder ") + std::string(s.WorkDir.View()));
    return;
  }
  // The archives found, and those of them left alone.
  platform::StatusLine("done " + std::to_string(archives) + " " +
                       std::to_string(NotStampedCount()));
}

}  // namespace driver
