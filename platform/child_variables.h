// The variables a KELVO run passes to the programs it starts (the held name, the banner
// file it wrote). Each value begins with the process id of the run that set it, "1234:",
// so that a value inherited from elsewhere, or written into a settings file, is never
// taken for the run's own.
#pragma once

#include <string_view>

namespace platform::child_variables {

inline constexpr char kHeldName[] = "KELVO_HELD_NAME";
inline constexpr char kHeldFile[] = "KELVO_HELD_FILE";
inline constexpr char kKeptPaths[] = "KELVO_KEPT_PATHS";

/// This process's id and its parent's, asked of the host once per process (a forked copy
/// asks again).
long ProcessId();
long ParentId();

/// The value of `name` after its "pid:" prefix, when that pid is this process (it set the
/// value itself) or its parent (the run that started it; the command interpreter execs the
/// archiver, so the archiver's parent is the run too). Empty otherwise.
std::string_view OwnValue(const char* name);
/// The banner file a run passed to the program it started: `passed` when the run holds
/// one, and then `known` with its device and inode once the run has created it.
struct PassedFile {
  bool passed = false;
  bool known = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};
PassedFile HeldFile();
/// Removes every value this process inherited, so that none is passed on as its own.
void DropInherited();

}  // namespace platform::child_variables
