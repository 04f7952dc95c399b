// What a run may trust: the programs it starts, the files whose content decides what runs,
// and the folders it writes its banner file in. Whoever could change one of them, or put
// another in its place, would run code as this user, or choose what the run writes. One
// rule judges them all (see trust.cpp).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace platform {

/// How an entry is judged, beside the rule every step keeps.
struct TrustRule {
  /// Who besides the owner may write the entry itself (not the folders on the way to it)
  /// without making it untrusted: a folder the board's group shares (the bridge's request
  /// folder).
  bool group_may_write = false;
  /// The entry is a program that is started: a "#!" script's interpreter (and its own, if
  /// it is a script again) decides what runs, and is judged by the same rule.
  bool program = false;
};

/// Why another user could change the host file or folder at `host_path`, or put another in its
/// place; empty when it may be trusted. The entry itself (symlinks followed, judged by target),
/// every folder on the way to it and every symlink on the way: owner the runner or root; no
/// group or other write bit unless sticky (a folder) or the rule allows the group; an ACL entry
/// that grants write to a named user or group counts as another user's write. The text names the
/// first step that fails, its owner by user name, and the remedy. A step that is missing, or
/// that this user may not look at, ends the walk with nothing found against it.
std::string UntrustedHostPathWhy(std::string_view host_path, TrustRule rule = {});
/// The same, and `judged` gets the status of the entry the walk judged, links followed (for a
/// script, the script's own); st_ino 0 when the walk found no entry.
std::string UntrustedHostPathWhy(std::string_view host_path, TrustRule rule, struct stat& judged);
/// The same for what a DOS path names, resolved as the run resolves it ("" when it does not exist).
std::string UntrustedFileWhy(std::string_view dos_path, TrustRule rule = {});

/// Judges the program at the DOS path `dos_path`, kept for the run (dos_path::Keep), as a
/// program, and says nothing: when the rule trusts it, the programs the run starts find it
/// so marked while it is the same entry (dos_path::MarkTrusted), and need not walk it again.
void JudgeKeptProgram(std::string_view dos_path);

/// A "#!" script's interpreter, as the first bytes of the file name it; empty when the
/// bytes are no script's.
std::string_view ScriptInterpreter(std::string_view first_bytes);
/// The user's name from the password file, or "uid N".
std::string UserNameOf(unsigned uid);

}  // namespace platform
