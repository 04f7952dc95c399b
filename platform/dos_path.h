// DOS paths on the host tree: drives, case-insensitive names and 8.3 aliases. Used by
// the platform's own operations and by the helper programs, which take DOS paths too.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_variables.h"

namespace platform::dos_path {

enum class Device : std::uint8_t {
  kNone,   // a file or directory
  kNul,    // NUL: /dev/null
  kCon,    // CON: the console for output, standard input for reading
  kOther,  // PRN, AUX, COMn, LPTn: refused with 5
};

/// A host path held in place, so that resolving a path needs no heap: at most PATH_MAX - 1
/// bytes, the longest path the host takes, always followed by a NUL. Text that does not
/// fit is dropped and marks the path too long.
class HostPath {
 public:
  static constexpr std::size_t kMax = PATH_MAX - 1;

  HostPath() = default;
  explicit HostPath(std::string_view text) { Append(text); }

  void Assign(std::string_view text);
  void Append(std::string_view text);
  /// Appends "/" unless the path ends in one, then the name.
  void AppendComponent(std::string_view name);
  /// Keeps the first `length` bytes.
  void Truncate(std::size_t length);

  std::string_view View() const { return std::string_view(bytes_.data(), length_); }
  std::string Str() const { return std::string(View()); }
  const char* CStr() const { return bytes_.data(); }
  bool Empty() const { return length_ == 0; }
  bool TooLong() const { return too_long_; }

 private:
  std::array<char, kMax + 1> bytes_{};
  std::size_t length_ = 0;
  bool too_long_ = false;
};

struct Resolved {
  /// 0 when every component exists; 2 when all but the last exist (then `host` is the
  /// parent's host path, "/", and the last component as DOS passed it, ready to be
  /// created; trailing dots dropped, as DOS drops them); 3 when a directory on the way is missing,
  /// the drive has no directory, the name is not a valid DOS path, or the host path would
  /// be too long for the host.
  int error = 0;
  HostPath host;  // the host path; empty for a device
  Device device = Device::kNone;
  bool drive_root = false;  // the path names the root directory of its drive
  /// What the lookup learnt of the last component, when it lstat'ed it (it found the
  /// name as given or held): the callers judge the entry by it instead of asking again.
  /// A symlink is lstat'ed as itself, so whoever follows it still has to stat.
  bool entry_known = false;
  struct stat entry {};
  /// The path is kept, its one lstat found the entry kept, still this user's or root's and
  /// written by no group or other, and the run that kept it judged that entry a trusted
  /// program (see MarkTrusted).
  bool judged_trusted = false;
};

/// The resolved entry's status with a symlink followed, as an open sees it: what the lookup
/// saw when that was no link, else a stat of the host path. False (errno set) when the
/// host has none.
bool StatFollowed(const Resolved& resolved, struct stat& info);

/// Resolves a whole DOS path (not cut; the caller cuts where the logic says so).
/// The empty name is not a path: it gives error 3 (callers treat it before).
///
/// Drive X: is the host directory in DOSDRIVE_X (read at each call; a relative one
/// counts from the working directory at start), Z: the host root unless DOSDRIVE_Z says
/// otherwise. The current drive is the one whose root is the longest prefix of the
/// working directory. "\" and "/" both separate; empty components are skipped; "." and
/// ".." are taken by text and never climb above the drive's root. Each component is the
/// host entry dosemu2 opens under it (see platform/dos_names.h): the entry held under it
/// (HoldName); else the name in lower case (in UTF-8), where the directory has that entry;
/// else, for an 8.3 name, the first entry in host directory order that the directory search
/// shows under it (its case variants and aliases included), and for a longer name the first
/// whose name matches it but for case; else, with trailing dots dropped ("FILE_ID." is
/// "FILE_ID"), the same again. A name holding "*", "?", ":" or a NUL byte gives 3.
/// A device name as the last component gives `device` in any existing directory.
///
/// It runs for every file operation of every archive, so the host path is held in place,
/// and a path whose host names are in lower case takes one lstat; any other component takes
/// one pass over its directory, with nothing from the heap but the names compared.
/// A host path too long for the host gives 3.
Resolved Resolve(std::string_view dos_path);

/// Keeps the lookup of a path that stays the same for the whole run (the log, a template, the
/// banner file, a program, the work folder), and of the folder it lies in: once it has been
/// resolved, a later Resolve of the same path (letters in either case, either separator) is
/// one lstat of the host entry found then, taken again only when that no longer finds the
/// same entry (device, inode and kind: the entry, or a folder or a link on the way, was
/// replaced, renamed or removed) or the drive's directory has changed. A path below a kept
/// folder looks up its last component alone, in the folder found. A new entry that would
/// take the name over by the name rule above is not looked for meanwhile. Only a whole
/// path from a drive letter and its root, with no "." or "..", is kept; at most a few.
/// The programs the run starts inherit what it has found (see PassKept).
void Keep(std::string_view dos_path);
/// Tells the kept path `dos_path` that it leads to the host entry `host` (the file just
/// created there), so that the next lookup is one lstat.
void KeepFound(std::string_view dos_path, std::string_view host, const struct stat& entry);
/// Marks the kept path `dos_path` as a program the trust rule found trusted, when it still
/// leads to `judged`, the entry the rule judged (a link is never marked: its target is
/// another entry). The mark lasts while the name leads to that entry, and is passed to the
/// programs started next: a chain the rule trusts can be changed by no other user than this
/// one and root, so a program that finds the same entry need not walk it again.
void MarkTrusted(std::string_view dos_path, const struct stat& judged);
/// Forgets every kept path; the next lookup takes again what the run that started this
/// program passed.
void ForgetKept();
/// Puts what the kept paths lead to into the environment variable KELVO_KEPT_PATHS (after
/// this process's id, see child_variables.h), for the programs this process starts next:
/// at their first lookup they keep the same paths, each found with one lstat.
void PassKept();

/// Takes the working directory as the one a relative drive directory counts from, however
/// the program moves later. platform::Init calls it; a program that never does has it
/// taken at its first resolve.
void CaptureStartDirectory();

/// The DOS path under which a host path is seen: the drive whose root is its longest
/// prefix, then each component as the directory search shows it (8.3, upper case, an
/// alias for a long name). Empty when no drive holds it.
std::string DosPathOf(std::string_view host_path);

/// The host root of drive `letter` (A to Z); empty when the drive has no directory.
std::string DriveRoot(char letter);

/// The names in a host directory ("." and ".." left out), in the host's order. False
/// when it cannot be read; errno then says why.
bool ReadHostDirectory(const char* host_dir, std::vector<std::string>& names);

/// The name under which the directory search shows an existing host entry (8.3, upper
/// case, or its alias). An entry it does not show (another opens under its name) gets its
/// own name all the same, and one DOS has no name for its upper-cased host name. A host
/// name that is the lower case of its own name keeps that name whatever else its directory
/// holds, so only another name has its directory read.
std::string ShortNameOf(std::string_view host_path);

/// Holds an entry under the name the directory search showed it by: until the next call,
/// `shown` in host directory `host_dir` stands for host entry `host_name`, in this program
/// and in the programs it starts (they inherit it in the environment variable
/// KELVO_HELD_NAME, honoured only from the run that set it), whatever has come into the directory
/// since; an empty `shown` lets go.
void HoldName(std::string_view host_dir, std::string_view shown, std::string_view host_name);
inline constexpr const char* kHeldNameVariable = child_variables::kHeldName;
inline constexpr const char* kKeptPathsVariable = child_variables::kKeptPaths;

/// The device a DOS name stands for (its part before the first dot, in any case), or
/// kNone.
Device DeviceOf(std::string_view name);

}  // namespace platform::dos_path
