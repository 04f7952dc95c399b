// The run's outcome for the program that started it (kelvo-node), on a descriptor of its
// choosing: the board's batch files read only KELVO's exit code, which is 0 also when the
// run found nothing to work on, so a wrapper that must tell a failed run apart asks here.
#pragma once

#include <string_view>

namespace platform {

/// True when KELVO_STATUS_FD names an open descriptor other than the three standard ones.
bool StatusWanted();
/// Writes the text and a line feed to that descriptor; nothing when there is none.
void StatusLine(std::string_view text);

}  // namespace platform
