#include "driver/archive_phase.h"

#include <string>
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
/// Every archive that a run leaves unstamped gets one such line, and only those.
void ReportNotStamped(const RunSettings& s, std::string_view name, std::string_view why) {
  std::string line = "KELVO: ";
  line.append(s.WorkDir.View()).append("\\").append(name).append(" not stamped: ").append(why);
  platform::ReportLine(line);
}

/// What went wrong when the banner could not be composed.
std::string ComposeFailure(const banner::Outcome& outcome) {
  std::string_view what = "the banner file ";
  std::string_view failed = " could not be written";
  if (outcome.failure == banner::Failure::kTemplate) {
    what = "the banner template ";
    failed = " could not be read";
  } else if (outcome.failure == banner::Failure::kDescList) {
    what = "the description list ";
    failed = " could not be read";
  }
  std::string why(what);
  return why.append(outcome.file.View()).append(failed);
}

/// Why the command interpreter did not stamp the archive, from what RunChild gave and the
/// child's exit code; empty when it did. The interpreter's own failures have exit codes of
/// their own (2 usage, 125 a redirection, 126 the program could not start, 127 not found).
std::string ChildFailure(const RunSettings& s, int start_code) {
  const std::string interpreter(s.CommandInterpreter.View());
  if (start_code != platform::kOk) {
    if (interpreter.empty()) return "COMSPEC names no command interpreter";
    std::string why = "the command interpreter " + interpreter + " could not be started: ";
    switch (start_code) {
      case platform::kFileNotFound:
        return why + "it is not there";
      case platform::kPathNotFound:
        return why + "its folder is not there";
      case platform::kAccessDenied:
        return why + "it is no program that this user may run";
      case platform::kBadFormat:
        return why + "what it needs to start is missing (the interpreter its #! line names?)";
      default:
        return why + "error " + std::to_string(start_code);
    }
  }
  const int exit_code = platform::ChildExitCode();
  if (exit_code == 0) return {};
  const std::string archiver(s.ArchiverPath.View());
  constexpr int kSignalBase = 128;
  switch (exit_code) {
    case 127:
      if (archiver.empty()) {
        const Text255 path = platform::EnvValue("PATH");
        return "PKZIP.EXE was not found along PATH " +
               (path.Empty() ? std::string("(empty)") : path.Str());
      }
      return "the command interpreter did not find the archiver " + archiver;
    case 126:
      return "the command interpreter could not start the archiver " + archiver;
    case 125:
      return "the command interpreter could not open the banner file " + s.TempFile.Str() +
             " as this run wrote it, or the output NUL";
    case 2:
      if (archiver.empty()) break;
      return "the command interpreter " + interpreter + " refused the command line";
    default:
      break;
  }
  if (exit_code > kSignalBase) {
    return "the archiver was ended by signal " + std::to_string(exit_code - kSignalBase);
  }
  return "the archiver " + archiver + " refused it (exit code " + std::to_string(exit_code) + ")";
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
  // A banner folder in which another user could replace the banner file would let that
  // user choose the comment: judged once, before the first banner is written.
  bool folder_judged = false;
  bool folder_safe = true;
  for (const Text12& name : names) {
    platform::ConsoleWriteLine(Concat<255>({"KELVO : ", name}));
    log_writer::LogWrite(kLevelInfo,
                         Concat<255>({"Rebanning file \"", s.WorkDir, "\\", name, "\""}));
    if (!folder_judged) {
      folder_judged = true;
      const std::string why = platform::UnsafeFolderWhy(s.TempFile);
      folder_safe = why.empty();
      if (!folder_safe) {
        platform::ReportLine("KELVO: the banner folder of " + s.TempFile.Str() +
                             " is not safe, so no archive is stamped: " + why);
      }
    }
    if (!folder_safe) {
      ReportNotStamped(s, name.View(), "the banner folder is not safe");
      continue;
    }
    // Another run may use the same banner file (this node started twice, or nodes that
    // share a temporary folder): from its creation until it is deleted after the archiver,
    // the file is this run's, and the other run waits.
    if (platform::HoldFileName(s.TempFile) == platform::kAccessDenied) {
      ReportNotStamped(s, name.View(),
                       "the banner file's folder cannot be held: this user may not write "
                       "there, or its lock file .kelvo-hold.lock belongs to another user");
      continue;
    }
    // A banner that could not be composed whole would replace a good comment with an
    // empty or cut one: such an archive keeps its comment, and the sysop learns why.
    const banner::Outcome outcome = banner::ComposeBanner(banner_inputs, name);
    if (!outcome.Composed()) {
      ReportNotStamped(s, name.View(), ComposeFailure(outcome));
    } else if (!platform::HeldFileIsOurs()) {
      ReportNotStamped(s, name.View(),
                       "the banner folder was replaced while the banner was written");
    } else {
      // The archiver finds the archive listed under this name, even if a newcomer to the
      // directory would show under it by now.
      platform::HoldName(Concat<255>({s.WorkDir, "\\", name}));
      const int start_code = platform::RunChild(s.CommandInterpreter, CommandTail(s, name));
      const std::string why = ChildFailure(s, start_code);
      if (!why.empty()) ReportNotStamped(s, name.View(), why);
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
