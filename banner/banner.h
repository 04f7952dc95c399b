// Composes the banner of one archive into the banner file (TempFile of the run settings).
#pragma once

#include <string_view>

namespace banner {

/// Writes the banner for the archive (its name as the directory search gave it) into
/// the banner file: the description template with the archive's lines from the node's
/// description list set in at each marker line, or the plain template. True when the
/// banner was composed whole; false when a step failed (a template or the list that
/// could not be opened or read, a write that failed), so that the archive must not be
/// handed to the archiver. The banner file is left on disk in either case.
bool ComposeBanner(std::string_view archive_name);

}  // namespace banner
