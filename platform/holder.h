// Who holds a lock: for a wait that goes on, so that the sysop sees which process to look at.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

/// The process that holds a flock on the file, from /proc/locks: "pid (name)", or empty.
std::string HolderOf(const struct stat& file);

}  // namespace platform
