// The start of the run: the board's CONFIG.RA and the run settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bounded_text.h"

namespace driver {

/// How much of CONFIG.RA is read, and where the fields this program uses stand.
inline constexpr std::size_t kRaConfigSize = 6331;
inline constexpr std::size_t kLogPathOffset = 1410;
inline constexpr std::size_t kLogStyleOffset = 1547;
inline constexpr std::size_t kDescDirOffset = 3089;
inline constexpr std::size_t kWorkRootOffset = 3152;

/// The variables that name the banner file's folder, the first one set winning (else the
/// program's folder), and the banner file's name in it.
inline constexpr std::string_view kBannerFolderVariables[] = {"KELVOTMP", "TEMP", "TMP"};
inline constexpr std::string_view kBannerFileName = "\\BANNER$$.TMP";

/// Where CONFIG.RA is looked for: the folder "RA" names, else the current drive's root.
Text79 RaConfigPath();

/// The configuration module's initialisation: no configuration has been read.
void ConfigInit();
/// Reads the first 6331 bytes of CONFIG.RA (found through "RA", else in the root of the
/// current drive). Leaves RaConfigBlock() empty when no configuration could be read; a
/// failed read or close stops the run.
void LoadRaConfig();
/// The configuration block, or nullptr when none was read.
const std::uint8_t* RaConfigBlock();
/// How many bytes of CONFIG.RA the block holds (kRaConfigSize from a whole one).
std::size_t RaConfigLength();

/// The text with every backslash at its end removed.
Text255 StripTrailingBackslashes(std::string_view text);

/// The node's work directory: the CD-ROM temp path of the configuration block, a backslash, the
/// node. Needs a configuration block.
Text67 WorkDirOf(std::string_view node);

/// Fills in every run setting from the configuration block, the environment and the
/// command line, in order. Needs a configuration block.
void ResolveRunSettings();

}  // namespace driver
