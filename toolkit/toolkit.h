// Text and file operations shared by the other modules, and the start-up option "/HIGH".
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bounded_text.h"

namespace toolkit {

/// a to z and the code page 437 letters ä ö ü folded to upper case; nothing else changes.
Text255 UpperText(std::string_view text);
/// Spaces removed at both ends, then every tab turned into a space.
Text255 TrimText(std::string_view text);
/// Replaces every occurrence of the pattern (found ignoring case as UpperText folds it)
/// by the replacement, inserted as passed. Pattern and replacement are cut to 67.
void ReplaceAll(std::string_view pattern, std::string_view replacement, Text255& text);
/// True when a directory search finds an entry of that name, of any kind.
bool FileExists(std::string_view name);
/// Clears the entry's attributes and erases it; every failure is ignored.
void DeleteFile(std::string_view name);
/// Hour x 360,000 + minute x 6,000 + second x 100 + hundredths, from the local clock.
std::int32_t HundredthsSinceMidnight();

/// The module initialisation: every argument that reads "/HIGH" in any case switches the
/// screen to the small font.
void Init();

}  // namespace toolkit
