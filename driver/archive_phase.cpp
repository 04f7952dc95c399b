#include "driver/archive_phase.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "banner/banner.h"
#include "driver/run_settings.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/trust.h"
#include "toolkit/toolkit.h"

namespace driver {
namespace {

constexpr std::size_t kUsualArchiveCount = 200;
constexpr std::uint8_t kLevelInfo = 0;
constexpr std::uint8_t kLevelWarning = 1;

struct PhaseState {
  ArchivePhaseOutcome outcome;
};
PhaseState phase = {};

/// "/C" archiver " -Z -k " archive " <" banner " >NUL". Its parts add up to at most 254
/// characters, so nothing is ever cut. The names come from the directory search (8.3, no
/// blank, no redirection sign) and the command interpreter runs no host shell, so an
/// uploaded archive's name cannot add an option, a redirection or a command.
Text255 CommandTail(const RunSettings& s, std::string_view name) {
  return Concat<255>(
      {"/C", s.ArchiverPath, " -Z -k ", s.WorkDir, "\\", name, " <", s.TempFile, " >NUL"});
}

/// Why an archive is left alone: "KELVO: <archive> not stamped: <the step that failed>" on
/// standard error, and in the board's log, after the archive's "Rebanning file" line, the
/// same in a few words (`brief`), so that the log does not pass the archive off as done.
/// Every archive that a run leaves unstamped gets one of each, and only those.
void ReportNotStamped(const RunSettings& s, std::string_view name, std::string_view brief,
                      std::string_view why) {
  std::string line = "KELVO: ";
  line.append(s.WorkDir.View()).append("\\").append(name).append(" not stamped: ").append(why);
  platform::ReportLine(line);
  log_writer::LogWrite(kLevelWarning,
                       Concat<255>({"Not stamped \"", s.WorkDir, "\\", name, "\": ", brief}));
  ++phase.outcome.not_stamped;
}

/// What went wrong when the banner could not be composed; the log's few words leave the
/// file's name out.
std::string ComposeFailure(const banner::Outcome& outcome, bool name_the_file) {
  std::string_view what = "the banner file";
  std::string_view failed = " could not be written";
  if (outcome.failure == banner::Failure::kTemplate) {
    what = "the banner template";
    failed = " could not be read";
  } else if (outcome.failure == banner::Failure::kDescList) {
    what = "the description list";
    failed = " could not be read";
  }
  std::string why(what);
  if (name_the_file) why.append(" ").append(outcome.file.View());
  return why.append(failed);
}

// The command interpreter's own failures, told apart from the archiver's exit codes.
constexpr int kInterpreterUsage = 2;
constexpr int kInterpreterRedirection = 125;
constexpr int kInterpreterCannotRun = 126;
constexpr int kInterpreterNotFound = 127;
constexpr int kSignalBase = 128;  // a child ended by signal N gives 128 + N

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

/// Why the command interpreter could not be started, from RunChild's code.
std::string StartFailure(const RunSettings& s, int start_code) {
  const std::string_view interpreter = s.CommandInterpreter.View();
  if (interpreter.empty()) return "COMSPEC names no command interpreter";
  std::string_view why = "";
  switch (start_code) {
    case platform::kFileNotFound:
      why = "it is not there";
      break;
    case platform::kPathNotFound:
      why = "its folder is not there";
      break;
    case platform::kAccessDenied:
      why = "it is no program that this user may run";
      break;
    case platform::kBadFormat:
      why = "what it needs to start is missing (the interpreter its #! line names?)";
      break;
    default:
      return Joined({"the command interpreter ", interpreter, " could not be started: error ",
                     std::to_string(start_code)});
  }
  return Joined({"the command interpreter ", interpreter, " could not be started: ", why});
}

/// The few words for the log when the command interpreter could not be started.
std::string_view StartBrief(const RunSettings& s) {
  return s.CommandInterpreter.Empty() ? "COMSPEC names no command interpreter"
                                      : "the command interpreter could not be started";
}

/// The few words for the log, from the exit code of the command interpreter (see below).
std::string_view ExitBrief(const RunSettings& s, int exit_code) {
  if (s.ArchiverPath.Empty()) return "PKZIP.EXE was not found";
  switch (exit_code) {
    case kInterpreterNotFound:
      return "the archiver was not found";
    case kInterpreterCannotRun:
      return "the archiver could not be started";
    case kInterpreterRedirection:
      return "the banner file could not be passed to the archiver";
    case kInterpreterUsage:
      return "the command line was refused";
    default:
      break;
  }
  return exit_code > kSignalBase ? "the archiver was ended by a signal" : "the archiver refused it";
}

/// Why the archive was not stamped, from the exit code of the command interpreter, which
/// becomes the archiver and so ends with the archiver's own code.
std::string ExitFailure(const RunSettings& s, int exit_code) {
  const std::string_view archiver = s.ArchiverPath.View();
  if (archiver.empty()) {
    // The tail then names no program, and the interpreter cannot have run one.
    const Text255 path = platform::EnvValue("PATH");
    return Joined({"PKZIP.EXE was not found along PATH ", path.Empty() ? "(empty)" : path.View()});
  }
  switch (exit_code) {
    case kInterpreterNotFound:
      return Joined({"the command interpreter did not find the archiver ", archiver});
    case kInterpreterCannotRun:
      return Joined({"the command interpreter could not start the archiver ", archiver});
    case kInterpreterRedirection:
      return Joined({"the command interpreter could not open the banner file ", s.TempFile.View(),
                     " as this run wrote it, or the output NUL"});
    case kInterpreterUsage:
      return Joined(
          {"the command interpreter ", s.CommandInterpreter.View(), " refused the command line"});
    default:
      break;
  }
  if (exit_code > kSignalBase) {
    return Joined({"the archiver was ended by signal ", std::to_string(exit_code - kSignalBase)});
  }
  return Joined(
      {"the archiver ", archiver, " refused it (exit code ", std::to_string(exit_code), ")"});
}

/// Every archive's steps name the same files and folders: each is looked up once, and then
/// only confirmed (the programs the run starts are told them too).
void KeepRunPaths(const RunSettings& s) {
  for (std::string_view path :
       {s.LogPath.View(), s.DescList.View(), s.DescTemplate.View(), s.PlainTemplate.View(),
        s.TempFile.View(), s.CommandInterpreter.View(), s.ArchiverPath.View(), s.WorkDir.View()}) {
    platform::KeepResolved(path);
  }
}

/// What the banner composer reads and writes for every archive of the run.
banner::BannerInputs BannerInputsOf(const RunSettings& s) {
  return {s.UseDescriptions, s.DescList, s.DescTemplate, s.PlainTemplate, s.TempFile};
}

/// Why this run stamps no archive, said once on standard error: another user could replace
/// the banner file in its folder, and so choose the comment, or change the command
/// interpreter, which runs as this user. The archives' part of the line; empty when the run
/// may stamp.
std::string_view Distrusted(const RunSettings& s) {
  if (const std::string why = platform::UnsafeFolderWhy(s.TempFile); !why.empty()) {
    platform::ReportHostLine(
        platform::LocaleText("KELVO: the folder of the banner file " + s.TempFile.Str()) +
        " is not safe, so no archive is stamped: " + why);
    return "the banner folder is not safe";
  }
  const platform::TrustRule program{.program = true};
  if (const std::string why = platform::UntrustedFileWhy(s.CommandInterpreter, program);
      !why.empty()) {
    platform::ReportHostLine(
        platform::LocaleText("KELVO: the command interpreter " + s.CommandInterpreter.Str()) +
        " is not trusted, so no archive is stamped: " + why);
    return "the command interpreter is not trusted";
  }
  // The archiver is judged where it is started, for every archive; judged trusted here
  // once, it is passed so marked, and the command interpreter confirms it with one lstat.
  platform::JudgeKeptProgram(s.ArchiverPath.View());
  return {};
}

}  // namespace

void RebanArchives() {
  const RunSettings& s = Settings();
  // Every name is taken before the first archive is touched, so what the archiver writes
  // into the directory meanwhile is not handled in this run. The list grows past 200.
  std::vector<Text12> names;
  names.reserve(kUsualArchiveCount);
  phase.outcome.search = platform::FindEntries(
      Concat<79>({s.WorkDir, "\\*.ZIP"}), platform::kAttrAnyEntry,
      [&names](const platform::DirEntry& entry) {
        names.push_back(entry.name);
        return true;
      },
      platform::EntryDetail::kNameOnly);
  phase.outcome.found = names.size();
  KeepRunPaths(s);

  banner::BannerInputs banner_inputs = BannerInputsOf(s);
  // The description list and the templates are read once for all the run's archives, and
  // again only when one changes meanwhile.
  banner::DescriptionCache descriptions;
  descriptions.names.reserve(names.size());
  for (const Text12& name : names) descriptions.names.emplace_back(name.View());
  banner_inputs.Descriptions = &descriptions;
  banner::TemplateCache templates;
  banner_inputs.Templates = &templates;
  // Judged once, before the first banner is written.
  bool judged = false;
  std::string_view distrusted;
  for (const Text12& name : names) {
    platform::ConsoleWriteLine(Concat<255>({"KELVO : ", name}));
    log_writer::LogWrite(kLevelInfo,
                         Concat<255>({"Rebanning file \"", s.WorkDir, "\\", name, "\""}));
    if (!judged) {
      judged = true;
      distrusted = Distrusted(s);
    }
    if (!distrusted.empty()) {
      ReportNotStamped(s, name.View(), distrusted, distrusted);
      continue;
    }
    // Another run may use the same banner file (this node started twice, or nodes that
    // share a temporary folder): from its creation until it is deleted after the archiver,
    // the file is this run's, and the other run waits.
    if (platform::HoldFileName(s.TempFile) == platform::kAccessDenied) {
      ReportNotStamped(s, name.View(), "the banner folder cannot be held",
                       "the banner file's folder cannot be held: this user may not write "
                       "there, or its lock file .kelvo-hold.lock belongs to another user");
      platform::ReleaseFileName();
      continue;
    }
    // A banner that could not be composed whole would replace a good comment with an
    // empty or cut one: such an archive keeps its comment, and the sysop learns why.
    const banner::Outcome outcome = banner::ComposeBanner(banner_inputs, name);
    if (!outcome.Composed()) {
      ReportNotStamped(s, name.View(), ComposeFailure(outcome, false),
                       ComposeFailure(outcome, true));
    } else if (!platform::HeldFileIsOurs()) {
      ReportNotStamped(s, name.View(), "the banner folder was replaced",
                       "the banner folder was replaced while the banner was written");
    } else {
      // The archiver finds the archive listed under this name, even if a newcomer to the
      // directory would show under it by now.
      platform::HoldName(Concat<255>({s.WorkDir, "\\", name}));
      const int start_code = platform::RunChild(s.CommandInterpreter, CommandTail(s, name));
      if (start_code != platform::kOk) {
        ReportNotStamped(s, name.View(), StartBrief(s), StartFailure(s, start_code));
      } else if (const int exit_code = platform::ChildExitCode(); exit_code != 0) {
        ReportNotStamped(s, name.View(), ExitBrief(s, exit_code), ExitFailure(s, exit_code));
      }
    }
    toolkit::DeleteFile(s.TempFile);
    platform::LetGoOfFileName();
  }
  platform::ReleaseFileName();
  platform::HoldName({});
}

ArchivePhaseOutcome LastArchivePhase() { return phase.outcome; }

void ArchivePhase() {
  const RunSettings& s = Settings();
  log_writer::LogOpen(s.LogPath, "KLV0", s.LogStyle);
  RebanArchives();
}

}  // namespace driver
