// Appends lines to the board's shared log file in the board's log style, waiting while
// another process holds the file.
#pragma once

#include <cstdint>
#include <string_view>

namespace log_writer {

/// Stores the settings (path cut to 79, tag cut to 8 and folded to upper case), waits for
/// the file, then opens it for appending (creating it when missing) and closes it. Writes
/// nothing. A failure of the open or close stops the run.
void LogOpen(std::string_view path, std::string_view tag, std::uint8_t style);
/// Waits for the file, opens it for appending and writes one line in the log style
/// (style 0 or 1; any other style writes nothing). Failures stop the run.
void LogWrite(std::uint8_t level, std::string_view message);
/// True when an open failed because another process holds the file, as opposed to a
/// file that no waiting will ever open (read-only, a directory).
bool HeldByAnother(int code);

}  // namespace log_writer
