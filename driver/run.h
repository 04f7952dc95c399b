// The whole run, from the start-up screen to the last archive.
#pragma once

namespace driver {

/// Shows the banner line, reads the configuration, resolves the run settings and runs the
/// archive phase; gives the exit code.
int Run();

}  // namespace driver
