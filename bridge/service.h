// The host service: watches one board's request folder and answers each request by running
// the node (kelvo-node --kelvo-status NODE) under a pseudo-terminal of its own.
//
// Who may write the request folder may make the service run KELVO for any node they name,
// as the board's user, at any time: that stamps the archives of that node's work folder, and
// nothing else. A request cannot name a program, a path or an option: the node comes from the
// file's name and must be 1 to 8 letters or digits, the file's text is only an id echoed in
// the answer, and the program and its arguments are fixed here. Files are opened without
// following symlinks, and a request that is no regular file is refused. So only the board's
// user (and group) may write the folder: one that another user owns, or that other users may
// write (by its mode or an ACL, or a folder on the way to it), is refused at start.
//
// A taken request is kept on disk (renamed to a dot name of the service's own that also says
// when it was written) until its answer is read or its KELVO.COM has stopped waiting; every
// wait counts from when the request was written. No request of a name runs while the answer
// before it is unread, and at most 16 run at once.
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
