// A look at the host behind DOS paths, for the dry run that tells a sysop what a run would
// use: which host folder each drive is, what a path is on the host, and who may do what
// with it. Nothing here changes anything.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// What kind of program a host file is, from its first bytes.
enum class ProgramKind {
  kNone,   // not a regular file, or unreadable
  kLinux,  // an ELF executable or a "#!" script: the host can start it
  kDos,    // an MZ executable: a DOS program, which the host cannot start
  kOther,  // anything else (a DOS .COM file has no header)
};

struct HostEntry {
  int error = 0;     // 0 found, 2 the last component missing, 3 a folder on the way missing
  std::string host;  // the host path; for 2 and 3, where the entry would be
  bool device = false;
  bool symlink = false;  // the last component is a symlink (error 2 with it: leading nowhere)
  bool fifo = false;
  bool directory = false;
  bool regular = false;
  bool readable = false;
  // As DOS sees it: a file without write bits is read-only also for root.
  bool writable = false;
  bool executable = false;
  bool sticky = false;
  bool owned = false;  // this user's, or the user is root: who may set its date
  ProgramKind kind = ProgramKind::kNone;
};

/// Resolves the DOS path (cut to 79 characters, as every operation does) and looks at what
/// it names.
HostEntry InspectPath(std::string_view dos_path);

/// A closer look at a program the run would start.
struct ProgramLook {
  std::string interpreter;        // a "#!" script's interpreter, as its first line names it
  bool interpreter_runs = false;  // that interpreter is a file the user may run
  int marker = -1;                // the first of the markers the file holds, -1 for none
};
/// Reads the file at the DOS path through (a FIFO is never waited for) and tells what it
/// is; `markers` are byte strings that tell programs apart.
ProgramLook LookAtProgram(std::string_view dos_path, std::span<const std::string> markers);

/// Reads exactly `out.size()` bytes at `offset`; false when they are not all there.
using PeekAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
/// Opens the regular file at the DOS path for reading only, without a lock or any change,
/// and hands `look` its size and a reader. 0 when it was looked at, else the DOS code.
int PeekFile(std::string_view dos_path,
             const std::function<void(std::uint64_t size, const PeekAt& read_at)>& look);

struct DriveMapping {
  char letter = 'C';
  std::string host;  // the drive's root; empty when the drive has no folder
  bool set = false;  // DOSDRIVE_<letter> is set (Z: has a root without it)
  bool exists = false;
};
/// Every drive that has a folder or whose variable is set, A to Z.
std::vector<DriveMapping> DriveMap();
/// The drive of a DOS path: its letter, else the current drive's; 0 when there is none.
char DriveOf(std::string_view dos_path);
/// The host user's name from the password file, or its number.
std::string UserName();
/// The name of the user `uid` from the password file, or "uid N".
std::string UserNameOf(unsigned uid);

}  // namespace platform
