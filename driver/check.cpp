#include "driver/check.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <vector>

#include "banner/banner.h"
#include "driver/config.h"
#include "driver/run_settings.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "platform/directory.h"
#include "platform/inspect.h"
#include "platform/platform.h"
#include "platform/trust.h"
#include "toolkit/toolkit.h"
#include "zipcomment/zip_comment.h"

namespace driver {
namespace {

constexpr std::size_t kLabelWidth = 16;
constexpr int kWouldWork = 0;
constexpr int kWouldNotWork = 1;
// The end of the last setting read from CONFIG.RA: the work folder's root, a length and 67.
constexpr std::size_t kRaFieldsEnd = kWorkRootOffset + 1 + 67;

struct CheckState {
  int errors = 0;
  std::string plain_problem;  // why KELVO.ASC cannot be read; empty when it can
  std::string node;
  std::string user;
  bool config_short = false;  // CONFIG.RA was read, but lacks settings the run needs
};
// One unguarded object for the helpers below, so two calls of Check must not overlap.
CheckState check = {};

// One line of the report, in the terminal's character set: its CP437 parts came through
// Dos, and what a host name holds that would move the cursor, set the terminal's title or
// end the line (or, in UTF-8, is no UTF-8) is shown escaped, so that no line is forged.
void Say(std::string_view text) {
  std::string line = platform::code_page::Printable(text, platform::LocaleIsUtf8());
  line += '\n';
  platform::WriteOutput(line);
}

// A DOS name or path (CP437) for a line of the report.
std::string Dos(std::string_view cp437) { return platform::LocaleText(cp437); }

// Pads short labels so that the texts line up in one column: "RA" gets 14 blanks, "Drive C:" gets
// 8.
void Item(std::string_view label, std::string_view text) {
  std::string line(label);
  if (line.size() < kLabelWidth) line.resize(kLabelWidth, ' ');
  line += text;
  Say(line);
}

// A problem that stops a run from doing its work.
void Error(std::string_view text) {
  // The count goes up with each message printed, so a helper that reports two separate problems
  // adds two to the total in the last line.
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
  std::string text = Dos(dos);
  if (!entry.host.empty()) text += " = " + entry.host;
  return text;
}

// The result points into the caller's vector and is null when the letter is not mapped. Keep the
// vector alive and unchanged while the pointer is in use; NotFound holds the drive map in a local
// variable for this.
const platform::DriveMapping* FindDrive(const std::vector<platform::DriveMapping>& drives,
                                        char letter) {
  for (const platform::DriveMapping& drive : drives) {
    if (drive.letter == letter) return &drive;
  }
  return nullptr;
}

// What stands at a path that the run cannot use: nothing, or an entry of the wrong kind.
std::string WhatStands(const platform::HostEntry& entry) {
  // The order of the tests matters. A symlink without a target also carries the file-not-found
  // code, so it has to be picked out before the general "not found". The device, folder and FIFO
  // tests come before the test for a regular file, so that its catch-all wording is left for what
  // has no better name.
  if (entry.error == platform::kFileNotFound && entry.symlink)
    return "a symlink that leads nowhere";
  if (entry.error != platform::kOk) return "not found";
  if (entry.device) return "a DOS device";
  if (entry.directory) return "a folder";
  if (entry.fifo) return "a FIFO (a named pipe)";
  if (!entry.regular) return "neither a file nor a folder";
  return entry.readable ? "a file" : "a file that may not be read";
}

// Why a path is not found (or is of the wrong kind), and the change that would find it when
// the drive is at fault; `fix` is the change when the path itself is.
std::string NotFound(std::string_view what, std::string_view dos, const platform::HostEntry& entry,
                     std::string_view fix) {
  if (entry.error == platform::kOk || entry.symlink) {
    return std::string(what) + " " + Both(dos, entry) + " is " + WhatStands(entry) + ": " +
           std::string(fix);
  }
  const char letter = platform::DriveOf(dos);
  if (letter == 0) {
    return std::string(what) + " " + Dos(dos) +
           " is on no drive (the current folder lies on none): start KELVO in a folder of the "
           "board, or give the path with its drive";
  }
  const std::string variable = std::string("DOSDRIVE_") + letter;
  const std::string drive = std::string(1, letter) + ":";
  const std::vector<platform::DriveMapping> drives = platform::DriveMap();
  const platform::DriveMapping* mapping = FindDrive(drives, letter);
  if (mapping == nullptr || mapping->host.empty()) {
    return std::string(what) + " " + Dos(dos) + " is on drive " + drive +
           ", which has no folder: set " + variable + " to the host folder of drive " + drive;
  }
  if (!mapping->exists) {
    return std::string(what) + " " + Dos(dos) + " is on drive " + drive + ", but " +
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

// The string copies the characters while the temporary that View looks into still exists;
// returning the view itself would leave it dangling.
std::string Upper(std::string_view text) { return std::string(toolkit::UpperText(text).View()); }

// A folder is taken as this node's own when one of its components names the node, alone or
// after a word ("1", "NODE1"), the way per-node folders are made.
bool NamesNode(std::string_view dos_folder, std::string_view node) {
  // Without this test an empty node would match nearly any folder, since every component ends in
  // an empty string.
  if (node.empty()) return false;
  const std::string folder = Upper(dos_folder);
  const std::string wanted = Upper(node);
  std::size_t start = 0;
  // Walks the components between backslashes. The comparison is "less or equal" so that a trailing
  // backslash yields one empty last part, which matches nothing because the node is not empty; the
  // step past the end then stops the loop.
  while (start <= folder.size()) {
    std::size_t end = folder.find('\\', start);
    if (end == std::string::npos) end = folder.size();
    const std::string_view part = std::string_view(folder).substr(start, end - start);
    if (part == wanted) return true;
    // The size test keeps the subtraction from wrapping and leaves at least one character in front
    // of the node. That character must not be a digit: for node 1, NODE1 matches, while NODE11 and
    // 21 do not, as they belong to nodes 11 and 21.
    if (part.size() > wanted.size() && part.substr(part.size() - wanted.size()) == wanted) {
      const char before = part[part.size() - wanted.size() - 1];
      if (!(before >= '0' && before <= '9')) return true;
    }
    start = end + 1;
  }
  return false;
}

// Problems here are warnings at most, because a mapped drive need not be one the run uses. When a
// path the run needs lies on a bad drive, the check of that path raises the error through
// NotFound.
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

// A CONFIG.RA shorter than RemoteAccess 2.02's: the run reads what lies past its end as
// zeros, empty texts. False when that takes a field the run needs.
bool WholeEnough(std::string_view path, const platform::HostEntry& entry) {
  const std::size_t length = RaConfigLength();
  if (length >= kRaConfigSize) return true;
  const std::string what = Both(path, entry) + " is " + std::to_string(length) +
                           " bytes long, too short for a RemoteAccess 2.02 CONFIG.RA (6,331 bytes)";
  if (length >= kRaFieldsEnd) {
    Warning(what + "; the settings KELVO reads lie within it: make sure it is the board's own");
    return true;
  }
  Error(what +
        ", and a run reads the settings past its end as empty (the log at byte 1,410, the "
        "work folder at byte 3,152): set RA to the board's folder, the one that holds its "
        "CONFIG.RA");
  check.config_short = true;
  return false;
}

// CONFIG.RA as the run finds and opens it; true when the configuration was read.
bool CheckConfig() {
  const Text79 ra(platform::EnvValue("RA"));
  if (ra.Empty()) {
    Item("RA", "(not set: CONFIG.RA is looked for in the root of the current drive)");
  } else {
    Item("RA", Dos(ra));
  }
  const Text79 path = RaConfigPath();
  const platform::HostEntry entry = platform::InspectPath(path);
  const std::string fix = ra.Empty() ? "set RA to the board's folder, for example RA=C:\\RA"
                                     : "set RA to the board's folder, the one that holds CONFIG.RA";
  bool usable = false;
  if (entry.error != platform::kOk) {
    Item("CONFIG.RA", Dos(path) + ": not found");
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
  if (RaConfigBlock() != nullptr) return WholeEnough(path, entry);
  if (usable) {
    Error(
        "CONFIG.RA could not be opened read-write; another program may hold it denying others: "
        "try again when the board has let it go");
  }
  return false;
}

// A blank, a tab or a redirection sign in a path of the command tail splits it there: the
// command interpreter reads words and redirections, so the archiver gets the wrong names.
bool SplitsTheTail(std::string_view path) {
  return path.find_first_of(" \t<>") != std::string_view::npos;
}

void CheckTailPart(std::string_view what, std::string_view path, std::string_view fix) {
  if (!SplitsTheTail(path)) return;
  Error(std::string(what) + " " + Dos(path) +
        " holds a blank or a redirection sign, where the archiver's command line splits: " +
        std::string(fix));
}

// The bytes hold text in UTF-8: some multi-byte sequence, and nothing that UTF-8 forbids.
bool LooksLikeUtf8(std::string_view bytes) {
  const bool multibyte = std::any_of(bytes.begin(), bytes.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return multibyte && platform::code_page::IsUtf8(bytes);
}

// The template's bytes as the composer reads them, line by line; false when it cannot be read.
bool ReadTemplate(std::string_view path, std::string& bytes) {
  // Appends to bytes, so callers pass an empty string. After a failure it still holds the lines
  // read so far, and the callers then ignore it. The file is closed on each way out that follows a
  // successful open.
  platform::TextFile file;
  if (platform::OpenTextRead(file, path) != platform::kOk) return false;
  bool ok = true;
  for (;;) {
    // The end is asked for before each read, so an empty file yields no line at all and bytes
    // stays empty; a single blank line yields two bytes.
    bool at_end = true;
    if (platform::AtEndOfText(file, at_end) != platform::kOk) ok = false;
    if (!ok || at_end) break;
    Text255 line;
    if (platform::ReadLine(file, line) != platform::kOk) {
      ok = false;
      break;
    }
    bytes += line.View();
    // The line end counts toward the size, two bytes a line: 20 lines of 78 characters make 1600
    // bytes. The limits that LookIntoTemplate applies are measured on this sum.
    bytes += "\r\n";
  }
  platform::CloseText(file);
  return ok;
}

// Warnings about what a template holds: it works, but not as a sysop would want.
void LookIntoTemplate(std::string_view label, std::string_view path, bool plain) {
  std::string bytes;
  if (!ReadTemplate(path, bytes)) return;
  if (plain && bytes.empty()) {
    Warning(std::string(label) + " " + Dos(path) +
            " is empty, so every archive without descriptions gets its comment cleared: write "
            "the board's banner into it");
  }
  if (LooksLikeUtf8(bytes)) {
    Warning(std::string(label) + " " + Dos(path) +
            " holds UTF-8 text, which a board in code page 437 shows garbled: save it in "
            "CP437 (iconv -f UTF-8 -t CP437)");
  }
  // The description template's own lines already count; its tables add to them.
  if (bytes.size() > zipcomment::kLongestCommentBsdtarFinds) {
    Warning(std::string(label) + " " + Dos(path) + " gives a banner of " +
            (plain ? "" : "at least ") + std::to_string(bytes.size()) +
            " bytes, and bsdtar finds no self-extracting archive behind a comment over " +
            std::to_string(zipcomment::kLongestCommentBsdtarFinds) + ": shorten it");
  }
}

// Only a regular file that can be read counts as found; for the rest the wording of WhatStands
// explains what is in the way.
std::string FileState(const platform::HostEntry& entry) {
  if (entry.error == platform::kOk && entry.regular && entry.readable) return "found";
  return WhatStands(entry);
}

void CheckTemplates(const RunSettings& s) {
  Item("Program", Dos(platform::ProgramArgument(0)));
  Item("Program folder", s.ProgramDir.Empty() ? "(none)" : Dos(s.ProgramDir));
  const platform::HostEntry plain = platform::InspectPath(s.PlainTemplate);
  Item("Plain template", Both(s.PlainTemplate, plain) + ": " + FileState(plain));
  // Said as an error once an archive would get the plain banner (or none is there to tell).
  check.plain_problem.clear();
  if (plain.error != platform::kOk && !plain.symlink) {
    check.plain_problem =
        NotFound("The banner template", s.PlainTemplate, plain,
                 "put KELVO.ASC (and KELVO.MAC) beside the program; a program run from a build "
                 "folder or from /usr/bin has none beside it, so run it through a copy or a "
                 "link in the board tree");
  } else if (std::string bytes; !ReadTemplate(s.PlainTemplate, bytes)) {
    check.plain_problem = "the banner template " + Both(s.PlainTemplate, plain) + " is " +
                          WhatStands(plain) + ", which the run cannot read: make it a file " +
                          check.user + " may read";
  }
  LookIntoTemplate("The banner template", s.PlainTemplate, true);
  // Descriptions are used as the run decides at its start: both files have an entry.
  const platform::HostEntry desc = platform::InspectPath(s.DescTemplate);
  const platform::HostEntry list = platform::InspectPath(s.DescList);
  const std::string unused = s.UseDescriptions ? "" : " (the plain banner for every archive)";
  Item("Desc template", Both(s.DescTemplate, desc) + ": " + FileState(desc) +
                            (desc.error != platform::kOk ? unused : ""));
  Item("Desc list", Both(s.DescList, list) + ": " + FileState(list) +
                        (list.error != platform::kOk ? " (no descriptions for this node)" : ""));
  if (list.error == platform::kOk && desc.error != platform::kOk) {
    Warning(
        "the node has a description list but there is no KELVO.MAC: put KELVO.MAC beside "
        "the program to use the descriptions");
  }
  if (s.UseDescriptions) LookIntoTemplate("The description template", s.DescTemplate, false);
}

// True when the work folder can be searched for archives.
bool CheckWorkDir(const RunSettings& s) {
  // On success nothing is printed, because CheckArchives writes the "Work folder" line together
  // with the number of archives. Both failures print their own line, and Check then skips
  // CheckArchives.
  const platform::HostEntry entry = platform::InspectPath(s.WorkDir);
  if (entry.error != platform::kOk || !entry.directory) {
    Item("Work folder", Both(s.WorkDir, entry) + ": " + WhatStands(entry));
    Error(NotFound("The work folder", s.WorkDir, entry,
                   "it is the CD-ROM temp path of CONFIG.RA plus the node: create it, or correct "
                   "that path"));
    return false;
  }
  // Listing a folder needs the read right and reaching the files in it needs the execute right, so
  // one without the other is not enough.
  if (!entry.readable || !entry.executable) {
    Item("Work folder", Both(s.WorkDir, entry) + ": may not be listed");
    Error("the work folder " + entry.host + " may not be listed and entered by user " + check.user +
          ", so the run finds no archive: give " + check.user +
          " read and execute access to it, or run KELVO as the board's user");
    return false;
  }
  return true;
}

// Host files in the work folder that a board under dosemu2 cannot reach by name, so that a
// run never stamps them, and names that cut dosemu2's listing of the folder short.
void CheckWorkDirNames(const RunSettings& s) {
  // Reading the folder's host names also notes one beyond ASCII when the locale is not UTF-8.
  const std::vector<platform::HiddenEntry> hidden = platform::HiddenEntries(s.WorkDir, "*.ZIP");
  if (platform::SearchSawNamesBeyondAscii()) {
    Warning("the locale is not UTF-8 (" + platform::LocaleSetting() + "), and the work folder " +
            Dos(s.WorkDir) +
            " holds names beyond ASCII: dosemu2 then shows each such name as ~00 and opens one "
            "file for all of them, while KELVO names them as under UTF-8; run dosemu2 and KELVO "
            "with a UTF-8 locale, such as LANG=C.UTF-8");
  }
  for (const platform::HiddenEntry& entry : hidden) {
    switch (entry.reason) {
      case platform::HiddenReason::kNotUtf8:
        Warning(entry.host +
                " has a name that is not UTF-8: DOS has no name for it, and dosemu2 stops "
                "listing the folder there, so the board sees none of the files after it; "
                "rename it");
        break;
      case platform::HiddenReason::kWildcard:
        Warning(entry.host + " is never stamped: its DOS name " + entry.name +
                " holds a character DOS takes for a wildcard; rename it");
        break;
      case platform::HiddenReason::kTaken:
        Warning(entry.host + " is never stamped: DOS opens " + entry.opened + " under its name " +
                entry.name + "; rename one of them");
        break;
    }
  }
}

// The variable the banner file's folder came from, as the run chooses it.
std::string BannerSource() {
  // The order of kBannerFolderVariables is the order of preference, and a variable that is set but
  // empty is passed over like one that is not set. With KELVOTMP empty and TEMP=C:\TEMP, the
  // answer is TEMP=C:\TEMP.
  for (std::string_view name : kBannerFolderVariables) {
    const Text79 value(platform::EnvValue(name));
    if (!value.Empty()) return Assignment(name, value);
  }
  return "no KELVOTMP, TEMP or TMP: the program's folder";
}

// What the banner file's creation meets at its name: nothing, or what it may replace.
void CheckBannerFileName(std::string_view file) {
  const platform::HostEntry entry = platform::InspectPath(file);
  if (entry.error != platform::kOk) return;  // nothing there, or a symlink it replaces
  if (entry.device) {
    Error("the banner file " + Dos(file) +
          " is a DOS device, so no banner is ever written: set KELVOTMP to a folder");
  } else if (entry.symlink) {
    return;  // removed, never followed
  } else if (!entry.regular) {
    Error(WhatStands(entry) + " stands at the banner file's name " + Both(file, entry) +
          ", and the run cannot replace it: remove it");
  } else if (!entry.writable) {
    Error("a read-only file stands at the banner file's name " + Both(file, entry) +
          ", and the run may not replace it: remove it");
  } else if (!entry.owned && platform::InspectPath(FolderOf(file)).sticky) {
    Error("another user's file stands at the banner file's name " + Both(file, entry) +
          " in a sticky folder, and the run may not replace it: remove it, or give the node a "
          "banner folder of its own");
  }
}

void CheckBannerFolder(const RunSettings& s) {
  const std::string source = BannerSource();
  const std::string_view file = s.TempFile.View();
  const bool cut = file.size() < kBannerFileName.size() ||
                   file.substr(file.size() - kBannerFileName.size()) != kBannerFileName;
  if (cut) {
    Item("Banner file", Dos(file) + " (from " + source + ")");
    Error("the banner file's path is longer than 79 characters and is cut to " + Dos(file) +
          ": choose a shorter folder in KELVOTMP");
    return;
  }
  const std::string folder = FolderOf(file);
  const platform::HostEntry entry = platform::InspectPath(folder);
  Item("Banner file", Dos(file) + " (from " + source + ")");
  CheckTailPart("The banner file", file, "set KELVOTMP to a folder whose path has no blank");
  if (entry.error != platform::kOk || !entry.directory) {
    // kelvo-node makes the node's banner folder before a run, once it has seen that it can.
    if (entry.error != platform::kOk && !entry.symlink &&
        !platform::EnvValue("KELVO_NODE_MAKES_BANNER_FOLDER").Empty()) {
      Item("Banner folder", Both(folder, entry) + ": not there yet, kelvo-node makes it");
      // It makes it in the nearest folder that stands, which the run then judges with it.
      for (std::string path(folder); path.size() > 3; path.resize(path.rfind('\\'))) {
        if (const std::string unsafe = platform::UnsafeFolderWhy(path); !unsafe.empty()) {
          Error("another user could replace the banner file, so the run stamps nothing: " + unsafe);
          break;
        }
        if (path.rfind('\\') == std::string::npos) break;
      }
      return;
    }
    Item("Banner folder", Both(folder, entry) + ": " + WhatStands(entry));
    Error(NotFound("The banner file's folder", folder, entry,
                   "create it, or set KELVOTMP to a folder of this node's own"));
    return;
  }
  std::string status = ": exists";
  status += entry.writable && entry.executable ? ", writable" : ", not writable";
  const bool program_folder = Upper(folder) == Upper(s.ProgramDir.View());
  const bool private_folder = !program_folder && NamesNode(folder, check.node);
  // The run's own judgement: a folder in which another user could replace the banner file
  // gets no archive stamped, so it is private to nobody.
  const std::string unsafe = platform::UnsafeFolderWhy(s.TempFile);
  if (!unsafe.empty()) {
    status += ", not safe";
  } else {
    status += private_folder ? ", private to this node" : ", shared with other nodes";
  }
  Item("Banner folder", Both(folder, entry) + status);
  if (!unsafe.empty()) {
    Error("another user could replace the banner file, so the run stamps nothing: " + unsafe);
  }
  if (!entry.writable || !entry.executable) {
    Error("the banner file's folder " + entry.host + " is not writable for user " + check.user +
          ": give " + check.user + " write access, or set KELVOTMP to a folder of this node's own");
  } else {
    CheckBannerFileName(file);
    if (const std::string why = platform::ForeignLockWhy(file); !why.empty()) Error(why);
  }
  if (!private_folder && unsafe.empty()) {
    Warning(std::string(program_folder ? "the program's folder" : "this folder") +
            " holds the banner file of every node run with the same setting, so the nodes' runs "
            "take turns with it and wait for each other: give each node a folder of its own, for "
            "example KELVOTMP=C:\\TEMP\\KELVO\\" +
            (check.node.empty() ? std::string("NODE") : check.node) + " (kelvo-node does this)");
  }
}

// An error code as the run-time error report shows it: "005".
std::string ThreeDigits(int code) {
  std::string digits = std::to_string(code);
  // The test keeps the subtraction from wrapping: 5 becomes 005 and 12 becomes 012, while a number
  // of three or more digits stays as it is.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return digits;
}

// The log is opened as the run opens it at its start, up to the step that would write.
void CheckLog(const RunSettings& s) {
  const Text79 path(s.LogPath);
  const std::string style = " (style " + std::to_string(s.LogStyle) + ")";
  if (s.LogStyle > 1) {
    Warning("log style " + std::to_string(s.LogStyle) +
            " writes no log lines: set the board's log style to 0 or 1");
  }
  if (path.Empty()) {
    Item("Log", "(none)" + style);
    // A run still stamps every archive; its log lines go to standard output.
    Warning(
        "CONFIG.RA names no log file, so the log lines go to standard output: set the "
        "board's log file in its configuration");
    return;
  }
  const platform::HostEntry entry = platform::InspectPath(path);
  const std::string fix = "give " + check.user + " access to it, or run KELVO as the board's user";
  // The run's first look: the file opened for reading and writing, where there is one.
  int probe = platform::kFileNotFound;
  bool held = false;
  if (toolkit::FileExists(path)) {
    platform::RecordFile file;
    probe = platform::OpenRecordFile(
        file, path, 1,
        platform::OpenMode(platform::Access::kReadWrite, platform::Sharing::kCompatibility));
    held = log_writer::HeldByAnother(probe);
    if (probe == platform::kOk) platform::CloseRecordFile(file);
  }
  platform::TextFile reader;
  const int look_up = platform::OpenTextRead(reader, path);
  held = held || log_writer::HeldByAnother(look_up);
  if (look_up == platform::kOk) platform::CloseText(reader);

  if (held) {
    Item("Log", Both(path, entry) + style + ": held by another process now; a run waits for it");
  } else if (look_up == platform::kOk && entry.device) {
    Item("Log", Dos(path) + style + ": a DOS device; the lines go to it");
  } else if (look_up == platform::kOk) {
    const bool fits = probe == platform::kOk;
    Item("Log", Both(path, entry) + style + (fits ? ": exists, writable" : ": not writable"));
    if (!fits) {
      Error("the log " + entry.host + " may not be written by user " + check.user +
            ", and the run stops at it (Runtime error 005 at LogOpen): " + fix);
    }
  } else if (look_up == platform::kFileNotFound && !entry.symlink) {
    const std::string folder = FolderOf(path.View());
    const platform::HostEntry parent = platform::InspectPath(folder);
    const bool creatable = parent.directory && parent.writable && parent.executable;
    Item("Log", Both(path, entry) + style +
                    (creatable ? ": not there yet, the first line creates it"
                               : ": not there, cannot be created"));
    if (!creatable) {
      Error("the log's folder " + parent.host + " is not writable for user " + check.user +
            ", and the run stops there (Runtime error 005 at LogOpen): give " + check.user +
            " write access to it");
    }
  } else if (look_up == platform::kPathNotFound) {
    Item("Log", Dos(path) + style + ": not found");
    Error(NotFound("The log's folder for", path, entry,
                   "create that folder, or correct the log path in CONFIG.RA"));
  } else {
    Item("Log", Both(path, entry) + style + ": " + WhatStands(entry));
    Error("the log " + Both(path, entry) + " is " + WhatStands(entry) +
          ", which the run cannot open, and it stops there (Runtime error " +
          ThreeDigits(look_up == platform::kFileNotFound ? platform::kAccessDenied : look_up) +
          " at LogOpen): " +
          (entry.regular ? fix : "remove it, or correct the log path in CONFIG.RA"));
  }
}

// The programs of ours, told apart by their usage lines (built here, so that this
// program's own file does not hold the other two's).
enum class Ours { kCommand, kZipComment, kKelvo, kNone };
// The marker is an index into the list from ProgramMarkers, so the cases and that list must keep
// the same order. A value outside 0 to 2 stands for no match.
Ours Identify(const platform::ProgramLook& look) {
  switch (look.marker) {
    case 0:
      return Ours::kCommand;
    case 1:
      return Ours::kZipComment;
    case 2:
      return Ours::kKelvo;
    default:
      return Ours::kNone;
  }
}
std::vector<std::string> ProgramMarkers() {
  // The blank at the end of each marker keeps them apart: without it "Usage: kelvo" would also be
  // found in the usage lines of the other two programs.
  const std::string usage = "Usage: kelvo";
  return {usage + "-command ", usage + "-zipcomment ", usage + " "};
}

std::string OursName(Ours ours) {
  switch (ours) {
    case Ours::kCommand:
      return "kelvo-command, the command interpreter";
    case Ours::kZipComment:
      return "kelvo-zipcomment, the archiver";
    case Ours::kKelvo:
      return "KELVO itself";
    case Ours::kNone:
      break;
  }
  return "none of KELVO's programs";
}

// A program that the run starts on the host: the interpreter, and the archiver through it.
void CheckProgram(std::string_view what, std::string_view dos, Ours wanted, std::string_view fix) {
  const platform::HostEntry entry = platform::InspectPath(dos);
  if (entry.error != platform::kOk) {
    Error(NotFound(what, dos, entry, fix));
    return;
  }
  if (!entry.regular) {
    Error(std::string(what) + " " + Both(dos, entry) + " is " + WhatStands(entry) + ": " +
          std::string(fix));
    return;
  }
  // The run's own judgement: whoever could change the program, or a script's interpreter,
  // would run code as this user, and the run starts neither.
  if (const std::string why = platform::UntrustedFileWhy(dos, {.program = true}); !why.empty()) {
    std::string program(what);
    program[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(program[0])));
    Error("another user could change " + program + " " + Both(dos, entry) +
          ", so the run stamps nothing: " + why);
  }
  if (!entry.executable) {
    Error(std::string(what) + " " + Both(dos, entry) + " may not be run by user " + check.user +
          ": make it executable (chmod +x)");
    return;
  }
  if (entry.kind == platform::ProgramKind::kDos) {
    Error(std::string(what) + " " + Both(dos, entry) +
          " is a DOS program, which the host cannot start: " + std::string(fix));
    return;
  }
  if (entry.kind != platform::ProgramKind::kLinux) {
    Error(std::string(what) + " " + Both(dos, entry) +
          " is not a Linux program: " + std::string(fix));
    return;
  }
  const std::vector<std::string> markers = ProgramMarkers();
  const platform::ProgramLook look = platform::LookAtProgram(dos, markers);
  if (!look.interpreter.empty()) {
    if (!look.interpreter_runs) {
      Error(
          std::string(what) + " " + Both(dos, entry) + " is a script for " + look.interpreter +
          ", which is missing or may not be run, so the host cannot start it: " + std::string(fix));
    } else {
      Warning(std::string(what) + " " + Both(dos, entry) + " is a script for " + look.interpreter +
              ": this check cannot see what it runs");
    }
    return;
  }
  const Ours ours = Identify(look);
  if (ours == wanted) return;
  Error(std::string(what) + " " + Both(dos, entry) + " is " + OursName(ours) + ": " +
        std::string(fix));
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
  // The variable is shown as set, and the host path is added only if the DOS path resolved to one.
  Item("Interpreter",
       Assignment("COMSPEC", interpreter) + (entry.host.empty() ? "" : " = " + entry.host));
  CheckProgram("The command interpreter", interpreter, Ours::kCommand,
               "point COMSPEC at kelvo-command in the board tree, for example "
               "COMSPEC=C:\\KELVO\\COMMAND.COM");
}

// A host PATH has "/" in it, or ":" where no drive letter stands before it.
bool LooksLikeHostPath(std::string_view list) {
  // In a DOS list a colon is the second character of an entry. It is taken as a host separator
  // when it opens the list, follows a semicolon, or has something other than a semicolon two
  // places before it. C:\KELVO;D:\X passes as DOS, because D follows a semicolon, while bin:sbin
  // does not, because "i" stands two places before the colon.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '/') return true;
    if (list[i] == ':' && (i == 0 || list[i - 1] == ';' || (i >= 2 && list[i - 2] != ';')))
      return true;
  }
  return false;
}

// Why the first folder of the DOS PATH that does not exist is not found; empty when all do.
std::string MissingPathFolder(std::string_view list) {
  // Empty entries, as in C:\A;;C:\B, are skipped. The search stops at the first bad folder, so
  // fixing PATH can take several rounds when more than one is wrong.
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
  // An empty path means that the search failed, and three explanations are tried. The host-style
  // PATH comes first, because its entries are no DOS folders and naming one as missing would
  // mislead. Then comes a folder that does not exist, and last a PATH that is in order but holds
  // no PKZIP.EXE.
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
  CheckTailPart("The archiver's path", archiver,
                "move PKZIP.EXE to a folder whose path has no blank, and name that in PATH");
  CheckProgram("The archiver", archiver, Ours::kZipComment,
               "the archiver found through PATH must be kelvo-zipcomment, installed as "
               "PKZIP.EXE in the board tree");
}

// What stands at the archive's name where it is no file the archiver could open; empty for
// a regular file.
std::string NoFileThere(const platform::HostEntry& entry) {
  if (entry.error != platform::kOk || entry.device) return "it is " + WhatStands(entry);
  if (entry.symlink) return "it is a symbolic link, which the archiver does not follow";
  if (!entry.regular) return "it is " + WhatStands(entry) + ", not an archive";
  return std::string();
}

// Why the banner could not be composed; empty when it was.
std::string BannerRefusal(const banner::Preview& preview) {
  if (preview.outcome.Composed()) return std::string();
  const std::string file(preview.outcome.file.View());
  const platform::HostEntry entry = platform::InspectPath(file);
  const std::string which = preview.outcome.failure == banner::Failure::kDescList
                                ? "the description list "
                                : "the banner template ";
  return which + Both(file, entry) + " could not be read: it is " + WhatStands(entry);
}

// Each archive as the run handles it: its banner composed, then the archiver's work.
void CheckArchives(const RunSettings& s, bool tools_work) {
  std::vector<Text12> names;
  platform::FindEntries(Concat<79>({s.WorkDir, "\\*.ZIP"}), platform::kAttrAnyEntry,
                        [&names](const platform::DirEntry& entry) {
                          names.push_back(entry.name);
                          return true;
                        });
  const platform::HostEntry folder = platform::InspectPath(s.WorkDir);
  Item("Work folder", Both(s.WorkDir, folder) + ": " + std::to_string(names.size()) +
                          (names.size() == 1 ? " archive" : " archives"));
  const banner::BannerInputs inputs{s.UseDescriptions, s.DescList, s.DescTemplate, s.PlainTemplate,
                                    s.TempFile};
  bool plain_needed = names.empty();
  for (const Text12& name : names) {
    const std::string dos = std::string(s.WorkDir.View()) + "\\" + std::string(name.View());
    const platform::HostEntry entry = platform::InspectPath(dos);
    const banner::Preview preview = banner::PreviewBanner(inputs, name.View());
    plain_needed = plain_needed || preview.template_file.View() == s.PlainTemplate.View();
    std::string what = Dos(name) + (entry.host.empty() ? "" : " = " + entry.host);
    // The archiver itself decides, on the archive opened read-only: it writes nothing.
    std::string archive_refusal = NoFileThere(entry);
    std::string bsdtar;
    if (archive_refusal.empty()) {
      const std::span<const std::uint8_t> comment(
          reinterpret_cast<const std::uint8_t*>(preview.banner.data()), preview.banner.size());
      const zipcomment::Prepared prepared = zipcomment::PrepareReadOnly(entry.host, comment, true);
      if (prepared.result.status != zipcomment::Status::kOk) {
        archive_refusal = "the archiver refuses it: " + zipcomment::Describe(prepared.result);
      } else if (preview.outcome.Composed()) {
        bsdtar = zipcomment::BsdtarWarning(prepared.outcome);
      }
    }
    const std::string banner_refusal = BannerRefusal(preview);
    const std::string refusal = banner_refusal.empty() ? archive_refusal : banner_refusal;
    what += archive_refusal.empty() ? ": a ZIP archive the archiver takes" : ": " + archive_refusal;
    if (preview.outcome.Composed()) {
      const std::string lines = std::to_string(preview.description_lines);
      what += preview.description_lines > 0
                  ? "; the description banner with " + lines +
                        (preview.description_lines == 1 ? " line" : " lines")
                  : "; the plain banner";
      what += " (" + std::to_string(preview.banner.size()) + " bytes)";
    } else {
      what += "; no banner";
    }
    if (!refusal.empty()) {
      what += "; will not be stamped";
    } else {
      what += tools_work ? "; will be stamped" : "; not stamped while the errors above stand";
    }
    Item("Archive", what);
    if (!refusal.empty()) {
      Error(Dos(dos) + " would not be stamped: " + refusal);
    } else if (!bsdtar.empty()) {
      Warning(Dos(dos) + " is stamped, but " + bsdtar +
              ": shorten the template or the description entries");
    }
  }
  if (plain_needed && !check.plain_problem.empty()) Error(check.plain_problem);
}

}  // namespace

int Check(const char* program, std::string_view node) {
  // The node stands where a run has it, so the settings resolve exactly as a run's do.
  std::string node_word(node);
  char* arguments[] = {const_cast<char*>(program), node_word.data(), nullptr};
  platform::Init(node.empty() ? 1 : 2, arguments);
  ConfigInit();
  check.errors = 0;
  check.config_short = false;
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
    const bool searchable = CheckWorkDir(s);
    CheckWorkDirNames(s);
    CheckTailPart("The work folder", s.WorkDir,
                  "the CD-ROM temp path of CONFIG.RA may hold no blank: correct it");
    CheckBannerFolder(s);
    CheckLog(s);
    CheckInterpreter(s.CommandInterpreter);
    CheckArchiver(s.ArchiverPath);
    if (searchable) {
      CheckArchives(s, check.errors == 0);
    } else if (!check.plain_problem.empty()) {
      Error(check.plain_problem);
    }
  } else {
    Say(check.config_short
            ? "(the settings that come from CONFIG.RA are checked once it is whole)"
            : "(the settings that come from CONFIG.RA are checked once it is found)");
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
