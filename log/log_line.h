// How one log line is laid out, apart from the clock, so that a line can be built from
// known date and time values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bounded_text.h"
#include "platform/platform.h"

namespace log_writer {

/// The line without its CR LF, cut to 255 characters: style 0 "> DD-Mon HH:MM:SS TAG
/// message", style 1 "> HH:MM:SS  message"; no line (nullopt) in any other style.
std::optional<Text255> ComposeLogLine(std::uint16_t style, std::uint8_t level, std::string_view tag,
                                      std::string_view message, const platform::DateValue& date,
                                      const platform::TimeOfDayValue& time);

}  // namespace log_writer
