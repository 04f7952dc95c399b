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

/// How many archives the run left alone, each with its line on standard error.
std::size_t NotStampedCount();

}  // namespace driver
