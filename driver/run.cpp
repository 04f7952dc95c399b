#include "driver/run.h"

#include <cstdint>
#include <string_view>

#include "driver/archive_phase.h"
#include "driver/config.h"
#include "driver/run_settings.h"
#include "driver/run_status.h"
#include "platform/platform.h"
#include "toolkit/toolkit.h"

namespace driver {
namespace {

constexpr std::uint8_t kBannerAttribute = 0x1F;      // bright white on blue
constexpr std::uint8_t kMonochromeAttribute = 0x70;  // black on light grey
constexpr std::string_view kBannerLine =
    " KELVO V1.00 for RA 2.02 - written Wed, Aug 03 '94 by the KELVO for Linux team ";
static_assert(kBannerLine.size() == 79);

// dosemu2 under a locale that is not UTF-8 shows every host name beyond ASCII as "~00"
// (and opens one file for all of them), while KELVO names them as under UTF-8: the board
// and the run then mean different files by one name.
void ReportLocaleMismatch() {
  if (platform::LocaleIsUtf8() || !platform::SearchSawNamesBeyondAscii()) return;
  // Not UTF-8: the CP437 folder stands as it is, beside the host's own texts.
  platform::ReportHostLine(
      "KELVO: the work folder " + Settings().WorkDir.Str() +
      " holds names beyond ASCII, and the locale is not UTF-8 (" + platform::LocaleSetting() +
      "): dosemu2 then shows each such name as ~00, not as KELVO names it; run dosemu2 and "
      "KELVO with a UTF-8 locale, such as LANG=C.UTF-8");
}

}  // namespace

int Run() {
  toolkit::Init();
  ConfigInit();

  const std::uint8_t saved_attribute = platform::TextAttribute();
  platform::ConsoleWriteLine("");
  const bool monochrome = platform::IsMonochrome();
  platform::SetTextAttribute(monochrome ? kMonochromeAttribute : kBannerAttribute);
  platform::ConsoleWrite(kBannerLine);
  if (!monochrome) platform::SetTextAttribute(saved_attribute);
  platform::ConsoleWriteLine("");

  LoadRaConfig();
  if (RaConfigBlock() == nullptr) {
    platform::ConsoleWriteLine("ERROR : Environment variable RA not found !!!");
    ReportNoConfiguration();
    return 0;
  }
  ResolveRunSettings();
  ArchivePhase();
  ReportLocaleMismatch();
  ReportArchivePhaseDone();
  return 0;
}

}  // namespace driver
