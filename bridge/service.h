// The host service: watches one board's request folder and answers each request by running
// the node (kelvo-node --kelvo-status NODE) under a pseudo-terminal of its own.
//
// Who may write the request folder may make the service run KELVO for any node they name,
// as the board's user, at any time: that stamps the archives of that node's work folder, and
// nothing else. A request cannot name a program, a path or an option: the node comes from the
// file's name and must be 1 to 8 letters or digits, the file's text is only an id echoed in
// the answer, and the program and its arguments are fixed here. Files are opened without
// following symlinks, and a request that is no regular file is refused. So only the board's
// user (and group) may write the folder; one that every user may write is refused at start.
#pragma once

#include <string>

namespace bridge {

struct Settings {
  std::string folder;      // the request folder, a host path
  std::string kelvo_node;  // the program that runs a node
};

/// Serves the folder until SIGTERM or SIGINT. Returns 0 on a clean end, 1 when the folder
/// cannot be watched or goes away.
int Serve(const Settings& settings);

}  // namespace bridge
