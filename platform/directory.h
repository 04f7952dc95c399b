// What the directory search leaves out of a folder, for the check that tells a sysop why a
// file is never stamped. Nothing here changes anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class HiddenReason {
  kNotUtf8,   // a host name that is not UTF-8: DOS has no name for it
  kWildcard,  // its DOS name would hold a "?", which DOS cannot open
  kTaken,     // another entry is opened under its DOS name
};

struct HiddenEntry {
  HiddenReason reason = HiddenReason::kNotUtf8;
  std::string host;    // its host path; bytes that are not UTF-8 written as \xNN
  std::string name;    // the DOS name it comes to, in UTF-8; empty for kNotUtf8
  std::string opened;  // for kTaken, the host path DOS opens under that name
};

/// The entries of a DOS folder that the directory search does not show, in host directory
/// order: every host name that is not UTF-8, and each entry whose own DOS name matches
/// `pattern` ("*.ZIP") but holds a "?" or is another entry's. Empty when the folder cannot be
/// read.
std::vector<HiddenEntry> HiddenEntries(std::string_view dos_folder, std::string_view pattern);

}  // namespace platform
