// What a run tells the wrapper that asked for its outcome (platform/status.h), first line:
//   no-configuration            no CONFIG.RA was read
//   no-work-folder <DOS path>   the node's work folder is missing or may not be listed
//   done <found> <left alone>   the archive phase ran to its end: the archives found, and
//                               those not stamped (each named on standard error)
// Then a second line, "output <bytes>": what the run wrote to the terminal, standard output
// and standard error. An archive left alone has its own line on standard error.
#pragma once

namespace driver {

/// The run found no configuration.
void ReportNoConfiguration();
/// The archive phase has ended: whether its directory search could be made, and what it found.
void ReportArchivePhaseDone();

}  // namespace driver
