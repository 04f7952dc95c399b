// The archive phase: every ZIP archive in the node's work directory gets its banner.
#pragma once

#include <cstddef>

namespace driver {

/// Opens the board's log, then RebanArchives.
void ArchivePhase();
/// Collects the names of all archives in the work directory first, then for each one:
/// console line, log line, banner, the archiver through the command interpreter, and
/// the banner file deleted.
void RebanArchives();

struct ArchivePhaseOutcome {
  int search = 0;               // the work folder's search: 3 when it is missing or unlisted
  std::size_t found = 0;        // the archives it listed
  std::size_t not_stamped = 0;  // those left alone, each with its line on standard error
};
/// What RebanArchives found and did.
ArchivePhaseOutcome LastArchivePhase();

}  // namespace driver
