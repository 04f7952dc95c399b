// The terminal behind the console, shared between the console and the process services
// of the platform. Internal to the platform.
#pragma once

#include <string_view>

namespace platform::console {

/// Opens the controlling terminal and reads TERM and NO_COLOR; the attribute goes back to
/// its start value. Called by Init; a later call starts afresh.
void Open();

/// Puts the terminal back to its own default colours if an attribute of ours is showing,
/// so that a child program or the user's shell does not write in it. The next console
/// output shows the current attribute again.
void RestoreTerminal();

/// Writes all bytes to the descriptor, going on after a signal; errors are ignored.
void WriteAll(int fd, std::string_view bytes);

}  // namespace platform::console
