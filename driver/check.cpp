#include "driver/check.h"

#include <string>
#include <vector>

#include "driver/config.h"
#include "driver/run_settings.h"
#include "platform/inspect.h"
#include "platform/platform.h"
#include "toolkit/toolkit.h"

namespace driver {
namespace {

constexpr std::size_t kLabelWidth = 16;
constexpr int kWouldWork = 0;
constexpr int kWouldNotWork = 1;

struct CheckState {
  int errors = 0;
  std::string node;
  std::string user;
};
CheckState check = {};

void Say(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::WriteOutput(line);
}

void Item(std::string_view label, std::string_view text) {
  std::string line(label);
  if (line.size() < kLabelWidth) line.resize(kLabelWidth, ' ');
  line += text;
  Say(line);
}

// A problem that stops a run from doing its work.
void Error(std::string_view text) {
  ++check.errors;
  Say("error: " + std::string(text));
}

// A run works, but not as it should.
void Warning(std::string_view text) { Say("warning: " + std::string(text)); }

std::string Assignment(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value);
}

// "C:\RA\CONFIG.RA = /srv/bbs/c/RA/CONFIG.RA"
std::string Both(std::string_view dos, const platform::HostEntry& entry) {
  std::string text(dos);
  if (!entry.host.empty()) text += " = " + entry.host;
  return text;
}

const platform::DriveMapping* FindDrive(const std::vector<platform::DriveMapping>& drives,
                                        char letter) {
  for (const platform::DriveMapping& drive : drives) {
    if (drive.letter == letter) return &drive;
  }
  return nullptr;
}

// What stands at a path that the run cannot use: nothing, or an entry of the wrong kind.
std::string WhatStands(const platform::HostEntry& entry) {
  if (entry.error != platform::kOk) return "not found";
  if (entry.directory) return "a folder";
  if (!entry.regular) return "neither a file nor a folder";
  return entry.readable ? "a file" : "a file that may not be read";
}

// Why a path is not found (or is of the wrong kind), and the change that would find it when
// the drive is at fault; `fix` is the change when the path itself is.
std::string NotFound(std::string_view what, std::string_view dos, const platform::HostEntry& entry,
                     std::string_view fix) {
  if (entry.error == platform::kOk) {
    return std::string(what) + " " + Both(dos, entry) + " is " + WhatStands(entry) + ": " +
           std::string(fix);
  }
  const char letter = platform::DriveOf(dos);
  if (letter == 0) {
    return std::string(what) + " " + std::string(dos) +
           " is on no drive (the current folder lies on none): start KELVO in a folder of the "
           "board, or give the path with its drive";
  }
  const std::string variable = std::string("DOSDRIVE_") + letter;
  const std::string drive = std::string(1, letter) + ":";
  const std::vector<platform::DriveMapping> drives = platform::DriveMap();
  const platform::DriveMapping* mapping = FindDrive(drives, letter);
  if (mapping == nullptr || mapping->host.empty()) {
    return std::string(what) + " " + std::string(dos) + " is on drive " + drive +
           ", which has no folder: set " + variable + " to the host folder of drive " + drive;
  }
  if (!mapping->exists) {
    return std::string(what) + " " + std::string(dos) + " is on drive " + drive + ", but " +
           Assignment(variable, mapping->host) + " is not a folder: correct " + variable;
  }
  const std::string missing = entry.error == platform::kPathNotFound
                                  ? " not found (a folder on the way is missing)"
                                  : " not found";
  return std::string(what) + " " + Both(dos, entry) + missing + ": " + std::string(fix);
}

// The folder part of a DOS path: up to its last backslash, the drive's root kept whole.
std::string FolderOf(std::string_view dos) {
  const std::size_t slash = dos.rfind('\\');
  if (slash == std::string_view::npos)
    return dos.size() >= 2 && dos[1] == ':' ? std::string(dos.substr(0, 2)) : ".";
  if (slash == 2 && dos[1] == ':') return std::string(dos.substr(0, 3));
  if (slash == 0) return "\\";
  return std::string(dos.substr(0, slash));
}

std::string Upper(std::string_view text) { return std::string(toolkit::UpperText(text).View()); }

// A folder is taken as this node's own when one of its components names the node, alone or
// after a word ("1", "NODE1"), the way per-node folders are made.
bool NamesNode(std::string_view dos_folder, std::string_view node) {
  if (node.empty()) return false;
  const std::string folder = Upper(dos_folder);
  const std::string wanted = Upper(node);
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t end = folder.find('\\', start);
    if (end == std::string::npos) end = folder.size();
    const std::string_view part = std::string_view(folder).substr(start, end - start);
    if (part == wanted) return true;
    if (part.size() > wanted.size() && part.substr(part.size() - wanted.size()) == wanted) {
      const char before = part[part.size() - wanted.size() - 1];
      if (!(before >= '0' && before <= '9')) return true;
    }
    start = end + 1;
  }
  return false;
}

void CheckDrives() {
  for (const platform::DriveMapping& drive : platform::DriveMap()) {
    const std::string label = std::string("Drive ") + drive.letter + ":";
    const std::string variable = std::string("DOSDRIVE_") + drive.letter;
    if (drive.host.empty()) {
      Item(label, variable + " is set but empty: the drive has no folder");
      continue;
    }
    std::string text = drive.host + (drive.exists ? " (exists" : " (no such folder");
    if (!drive.set) text += "; the host root, as no " + variable + " is set";
    Item(label, text + ")");
    if (!drive.exists) {
      Warning(Assignment(variable, drive.host) +
              " is not a folder: create it, or correct or unset " + variable);
    }
  }
}

// CONFIG.RA as the run finds and opens it; true when the configuration was read.
bool CheckConfig() {
  const Text79 ra(platform::EnvValue("RA"));
  if (ra.Empty()) {
    Item("RA", "(not set: CONFIG.RA is looked for in the root of the current drive)");
  } else {
    Item("RA", ra.View());
  }
  const Text79 path = RaConfigPath();
  const platform::HostEntry entry = platform::InspectPath(path);
  const std::string fix = ra.Empty() ? "set RA to the board's folder, for example RA=C:\\RA"
                                     : "set RA to the board's folder, the one that holds CONFIG.RA";
  bool usable = false;
  if (entry.error != platform::kOk) {
    Item("CONFIG.RA", std::string(path.View()) + ": not found");
    Error(NotFound("CONFIG.RA", path, entry, fix));
  } else if (entry.device || entry.directory || !entry.regular) {
    Item("CONFIG.RA", Both(path, entry) + ": not a file");
    Error(Both(path, entry) + " is not a file: " + fix);
  } else if (!entry.readable) {
    Item("CONFIG.RA", Both(path, entry) + ": found, not readable");
    Error("CONFIG.RA may not be read by user " + check.user + ": give " + check.user +
          " read and write access to " + entry.host + ", or run KELVO as the board's user");
  } else if (!entry.writable) {
    Item("CONFIG.RA", Both(path, entry) + ": found, readable, not writable");
    Error("CONFIG.RA is not writable for user " + check.user +
          ", and KELVO opens it read-write as the board does: give " + check.user +
          " write access to " + entry.host +
          " (it is not written), or run KELVO as the board's user");
  } else {
    Item("CONFIG.RA", Both(path, entry) + ": found, readable, writable");
    usable = true;
  }
  LoadRaConfig();
  if (RaConfigBlock() != nullptr) return true;
  if (usable) {
    Error(
        "CONFIG.RA could not be opened read-write; another program may hold it denying others: "
        "try again when the board has let it go");
  }
  return false;
}

void CheckTemplates(const RunSettings& s) {
  Item("Program", platform::ProgramArgument(0).View());
  Item("Program folder", s.ProgramDir.Empty() ? "(none)" : s.ProgramDir.View());
  const platform::HostEntry plain = platform::InspectPath(s.PlainTemplate);
  if (plain.error != platform::kOk || !plain.regular || !plain.readable) {
    Item("Plain template", Both(s.PlainTemplate, plain) + ": " + WhatStands(plain));
    Error(NotFound("The banner template", s.PlainTemplate, plain,
                   "put KELVO.ASC (and KELVO.MAC) beside the program; a program run from a build "
                   "folder or from /usr/bin has none beside it, so run it through a copy or a "
                   "link in the board tree"));
  } else {
    Item("Plain template", Both(s.PlainTemplate, plain) + ": found");
  }
  const platform::HostEntry desc = platform::InspectPath(s.DescTemplate);
  const bool desc_found = desc.error == platform::kOk && desc.regular;
  Item("Desc template",
       Both(s.DescTemplate, desc) +
           (desc_found ? ": found" : ": not found (the plain banner for every archive)"));
  const platform::HostEntry list = platform::InspectPath(s.DescList);
  const bool list_found = list.error == platform::kOk && list.regular;
  Item("Desc list", Both(s.DescList, list) +
                        (list_found ? ": found" : ": not found (no descriptions for this node)"));
  if (list_found && !desc_found) {
    Warning(
        "the node has a description list but there is no KELVO.MAC: put KELVO.MAC beside "
        "the program to use the descriptions");
  }
}

void CheckWorkDir(const RunSettings& s) {
  const platform::HostEntry entry = platform::InspectPath(s.WorkDir);
  if (entry.error != platform::kOk || !entry.directory) {
    Item("Work folder", Both(s.WorkDir, entry) + ": " + WhatStands(entry));
    Error(NotFound("The work folder", s.WorkDir, entry,
                   "it is the CD-ROM temp path of CONFIG.RA plus the node: create it, or correct "
                   "that path"));
    return;
  }
  int archives = 0;
  std::string pattern(s.WorkDir.View());
  pattern += "\\*.ZIP";
  platform::FindEntries(pattern, platform::kAttrAnyEntry, [&archives](const platform::DirEntry&) {
    ++archives;
    return true;
  });
  Item("Work folder", Both(s.WorkDir, entry) + ": " + std::to_string(archives) +
                          (archives == 1 ? " archive" : " archives"));
}

// The variable the banner file's folder came from, as the run chooses it.
std::string BannerSource() {
  for (std::string_view name : kBannerFolderVariables) {
    const Text79 value(platform::EnvValue(name));
    if (!value.Empty()) return Assignment(name, value);
  }
  return "no KELVOTMP, TEMP or TMP: the program's folder";
}

void CheckBannerFolder(const RunSettings& s) {
  const std::string source = BannerSource();
  const std::string_view file = s.TempFile.View();
  const bool cut = file.size() < kBannerFileName.size() ||
                   file.substr(file.size() - kBannerFileName.size()) != kBannerFileName;
  if (cut) {
    Item("Banner file", std::string(file) + " (from " + source + ")");
    Error("the banner file's path is longer than 79 characters and is cut to " + std::string(file) +
          ": choose a shorter folder in KELVOTMP");
    return;
  }
  const std::string folder = FolderOf(file);
  const platform::HostEntry entry = platform::InspectPath(folder);
  Item("Banner file", std::string(file) + " (from " + source + ")");
  if (entry.error != platform::kOk || !entry.directory) {
    Item("Banner folder", Both(folder, entry) + ": " + WhatStands(entry));
    Error(NotFound("The banner file's folder", folder, entry,
                   "create it, or set KELVOTMP to a folder of this node's own"));
    return;
  }
  std::string status = ": exists";
  status += entry.writable && entry.executable ? ", writable" : ", not writable";
  const bool program_folder = Upper(folder) == Upper(s.ProgramDir.View());
  const bool private_folder = !program_folder && NamesNode(folder, check.node);
  status += private_folder ? ", private to this node" : ", shared with other nodes";
  const bool open_to_all = entry.world_writable && !entry.sticky;
  if (open_to_all) status += ", world-writable without the sticky bit";
  Item("Banner folder", Both(folder, entry) + status);
  // The run's own judgement: a folder in which another user could replace the banner file
  // gets no archive stamped.
  if (const std::string why = platform::UnsafeFolderWhy(s.TempFile); !why.empty()) {
    Error("another user could replace the banner file, so the run stamps nothing: " + why);
  }
  if (!entry.writable || !entry.executable) {
    Error("the banner file's folder " + entry.host + " is not writable for user " + check.user +
          ": give " + check.user + " write access, or set KELVOTMP to a folder of this node's own");
  }
  if (!private_folder) {
    Warning(std::string(program_folder ? "the program's folder" : "this folder") +
            " holds the banner file of every node run with the same setting, so the nodes' runs "
            "take turns with it and wait for each other: give each node a folder of its own, for "
            "example KELVOTMP=C:\\TEMP\\KELVO\\" +
            (check.node.empty() ? std::string("NODE") : check.node) + " (kelvo-node does this)");
  }
  if (open_to_all) {
    Warning("any user may replace files in " + entry.host +
            ": use a folder only the board's user may write (or at least set its sticky bit, "
            "chmod +t)");
  }
}

void CheckLog(const RunSettings& s) {
  const Text79 path(s.LogPath);
  const std::string style = " (style " + std::to_string(s.LogStyle) + ")";
  if (path.Empty()) {
    Item("Log", "(none)" + style);
    // A run still stamps every archive; its log lines go to standard output.
    Warning(
        "CONFIG.RA names no log file, so the log lines go to standard output: set the "
        "board's log file in its configuration");
    return;
  }
  const platform::HostEntry entry = platform::InspectPath(path);
  if (entry.error == platform::kOk) {
    const bool fits = entry.regular && entry.readable && entry.writable;
    Item("Log", Both(path, entry) + style + (fits ? ": exists, writable" : ": not writable"));
    if (!fits) {
      Error("the log " + entry.host + " is not a file that user " + check.user +
            " may read and write: give " + check.user +
            " access to it, or run KELVO as the board's user");
    }
  } else if (entry.error == platform::kFileNotFound) {
    const std::string folder = FolderOf(path.View());
    const platform::HostEntry parent = platform::InspectPath(folder);
    const bool creatable = parent.directory && parent.writable && parent.executable;
    Item("Log", Both(path, entry) + style +
                    (creatable ? ": not there yet, the first line creates it"
                               : ": not there, cannot be created"));
    if (!creatable) {
      Error("the log's folder " + parent.host + " is not writable for user " + check.user +
            ": give " + check.user + " write access to it");
    }
  } else {
    Item("Log", std::string(path.View()) + style + ": not found");
    Error(NotFound("The log's folder for", path, entry,
                   "create that folder, or correct the log path in CONFIG.RA"));
  }
  if (s.LogStyle > 1) {
    Warning("log style " + std::to_string(s.LogStyle) +
            " writes no log lines: set the board's log style to 0 or 1");
  }
}

// A program that the run starts on the host: the interpreter, and the archiver through it.
void CheckProgram(std::string_view what, std::string_view dos, std::string_view fix) {
  const platform::HostEntry entry = platform::InspectPath(dos);
  if (entry.error != platform::kOk) {
    Error(NotFound(what, dos, entry, fix));
  } else if (!entry.regular) {
    Error(std::string(what) + " " + Both(dos, entry) + " is not a file: " + std::string(fix));
  } else if (!entry.executable) {
    Error(std::string(what) + " " + Both(dos, entry) + " may not be run by user " + check.user +
          ": make it executable (chmod +x)");
  } else if (entry.kind == platform::ProgramKind::kDos) {
    Error(std::string(what) + " " + Both(dos, entry) +
          " is a DOS program, which the host cannot start: " + std::string(fix));
  } else if (entry.kind != platform::ProgramKind::kLinux) {
    Error(std::string(what) + " " + Both(dos, entry) +
          " is not a Linux program: " + std::string(fix));
  }
}

void CheckInterpreter(std::string_view interpreter) {
  if (interpreter.empty()) {
    Item("Interpreter", "(COMSPEC not set)");
    Error(
        "COMSPEC is not set, so no archive would be changed: set COMSPEC to kelvo-command's DOS "
        "path, for example COMSPEC=C:\\KELVO\\COMMAND.COM");
    return;
  }
  const platform::HostEntry entry = platform::InspectPath(interpreter);
  Item("Interpreter",
       Assignment("COMSPEC", interpreter) + (entry.host.empty() ? "" : " = " + entry.host));
  CheckProgram("The command interpreter", interpreter,
               "point COMSPEC at kelvo-command in the board tree, for example "
               "COMSPEC=C:\\KELVO\\COMMAND.COM");
}

// A host PATH has "/" in it, or ":" where no drive letter stands before it.
bool LooksLikeHostPath(std::string_view list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '/') return true;
    if (list[i] == ':' && (i == 0 || list[i - 1] == ';' || (i >= 2 && list[i - 2] != ';')))
      return true;
  }
  return false;
}

// Why the first folder of the DOS PATH that does not exist is not found; empty when all do.
std::string MissingPathFolder(std::string_view list) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view folder = list.substr(start, end - start);
    if (!folder.empty()) {
      const platform::HostEntry entry = platform::InspectPath(folder);
      if (entry.error != platform::kOk || !entry.directory) {
        return NotFound("PKZIP.EXE is not found, and the PATH folder", folder, entry,
                        "correct PATH to name the DOS folder that holds PKZIP.EXE");
      }
    }
    start = end + 1;
  }
  return std::string();
}

void CheckArchiver(std::string_view archiver) {
  const Text255 path(platform::EnvValue("PATH"));
  const std::string where = path.Empty() ? std::string("(PATH not set)") : Assignment("PATH", path);
  if (archiver.empty()) {
    Item("Archiver", "PKZIP.EXE: not found through " + where);
    if (LooksLikeHostPath(path)) {
      Error(
          "PKZIP.EXE is looked up in the DOS PATH, folders like C:\\KELVO separated by ';', and "
          "this PATH is the host's: set PATH to the DOS folder that holds PKZIP.EXE, for "
          "example PATH=C:\\KELVO");
    } else if (const std::string missing = MissingPathFolder(path); !missing.empty()) {
      Error(missing);
    } else {
      Error(
          "PKZIP.EXE is neither in the current folder nor in a folder of the DOS PATH: put "
          "kelvo-zipcomment there as PKZIP.EXE, or add its DOS folder to PATH");
    }
    return;
  }
  const platform::HostEntry entry = platform::InspectPath(archiver);
  Item("Archiver", Both(archiver, entry) + " (through " + where + ")");
  CheckProgram("The archiver", archiver,
               "the archiver found through PATH must be kelvo-zipcomment, installed as "
               "PKZIP.EXE in the board tree");
}

}  // namespace

int Check(const char* program, std::string_view node) {
  // The node stands where a run has it, so the settings resolve exactly as a run's do.
  std::string node_word(node);
  char* arguments[] = {const_cast<char*>(program), node_word.data(), nullptr};
  platform::Init(node.empty() ? 1 : 2, arguments);
  ConfigInit();
  check.errors = 0;
  check.node = std::string(platform::ProgramArgument(1).View());
  check.user = platform::UserName();

  Say("KELVO " KELVO_VERSION ": what a run for node " +
      (check.node.empty() ? std::string("(none)") : check.node) + " would use, as user " +
      check.user);
  CheckDrives();
  if (CheckConfig()) {
    ResolveRunSettings();
    const RunSettings& s = Settings();
    CheckTemplates(s);
    CheckWorkDir(s);
    CheckBannerFolder(s);
    CheckLog(s);
    CheckInterpreter(s.CommandInterpreter);
    CheckArchiver(s.ArchiverPath);
  } else {
    Say("(the settings that come from CONFIG.RA are checked once it is found)");
    CheckInterpreter(Text67(platform::EnvValue("COMSPEC")));
    CheckArchiver(platform::SearchFile("PKZIP.EXE", platform::EnvValue("PATH")));
  }
  const std::string run =
      check.node.empty() ? "A run without a node" : "A run for node " + check.node;
  if (check.errors == 0) {
    Say(run + " would work.");
    return kWouldWork;
  }
  Say(run + " would not work: " + std::to_string(check.errors) +
      (check.errors == 1 ? " error." : " errors."));
  return kWouldNotWork;
}

}  // namespace driver
