#include "driver/archive_phase.h"

#include <vector>

#include "banner/banner.h"
#include "driver/run_settings.h"
#include "log/log.h"
#include "platform/platform.h"
#include "toolkit/toolkit.h"

namespace driver {
namespace {

constexpr std::size_t kUsualArchiveCount = 200;
constexpr std::uint8_t kLevelInfo = 0;

/// "/C" archiver " -Z -k " archive " <" banner " >NUL". Its parts add up to at most 254
/// characters, so nothing is ever cut. The names come from the directory search (8.3, no
/// blank, no redirection sign) and the command interpreter runs no host shell, so an
/// uploaded archive's name cannot add an option, a redirection or a command.
Text255 CommandTail(const RunSettings& s, std::string_view name) {
  return Concat<255>(
      {"/C", s.ArchiverPath, " -Z -k ", s.WorkDir, "\\", name, " <", s.TempFile, " >NUL"});
}

/// Why an archive is left alone: "KELVO: <archive> not stamped: <the step that failed>".
Text255 NotStampedLine(const RunSettings& s, std::string_view name,
                       const banner::Outcome& outcome) {
  std::string_view what = "the banner file ";
  std::string_view failed = " could not be written";
  if (outcome.failure == banner::Failure::kTemplate) {
    what = "the banner template ";
    failed = " could not be read";
  } else if (outcome.failure == banner::Failure::kDescList) {
    what = "the description list ";
    failed = " could not be read";
  }
  return Concat<255>(
      {"KELVO: ", s.WorkDir, "\\", name, " not stamped: ", what, outcome.file, failed});
}

/// What the banner composer reads and writes for every archive of the run.
banner::BannerInputs BannerInputsOf(const RunSettings& s) {
  return {s.UseDescriptions, s.DescList, s.DescTemplate, s.PlainTemplate, s.TempFile};
}

}  // namespace

void RebanArchives() {
  const RunSettings& s = Settings();
  // Every name is taken before the first archive is touched, so what the archiver writes
  // into the directory meanwhile is not handled in this run. The list grows past 200.
  std::vector<Text12> names;
  names.reserve(kUsualArchiveCount);
  platform::FindEntries(
      Concat<79>({s.WorkDir, "\\*.ZIP"}), platform::kAttrAnyEntry,
      [&names](const platform::DirEntry& entry) {
        names.push_back(entry.name);
        return true;
      },
      platform::EntryDetail::kNameOnly);

  const banner::BannerInputs banner_inputs = BannerInputsOf(s);
  for (const Text12& name : names) {
    platform::ConsoleWriteLine(Concat<255>({"KELVO : ", name}));
    log_writer::LogWrite(kLevelInfo,
                         Concat<255>({"Rebanning file \"", s.WorkDir, "\\", name, "\""}));
    // Another run may use the same banner file (this node started twice, or nodes that
    // share a temporary folder): from its creation until it is deleted after the archiver,
    // the file is this run's, and the other run waits.
    platform::HoldFileName(s.TempFile);
    // A banner that could not be composed whole would replace a good comment with an
    // empty or cut one: such an archive keeps its comment, and the sysop learns why.
    const banner::Outcome outcome = banner::ComposeBanner(banner_inputs, name);
    if (outcome.Composed()) {
      // The archiver finds the archive listed under this name, even if a newcomer to the
      // directory would show under it by now.
      platform::HoldName(Concat<255>({s.WorkDir, "\\", name}));
      platform::RunChild(s.CommandInterpreter, CommandTail(s, name));
    } else {
      platform::ReportLine(NotStampedLine(s, name, outcome));
    }
    toolkit::DeleteFile(s.TempFile);
    platform::ReleaseFileName();
  }
  platform::HoldName({});
}

void ArchivePhase() {
  const RunSettings& s = Settings();
  log_writer::LogOpen(s.LogPath, "KLV0", s.LogStyle);
  RebanArchives();
}

}  // namespace driver
