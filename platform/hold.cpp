// The hold on the banner file's name. The banner file has one fixed name in its folder, and
// two runs may use the same folder at once (one node started twice, or nodes that share a
// temporary folder). From the moment a run creates the file until it has deleted it after
// the archiver has read it, the file must be that run's alone.
//
// The hold is an exclusive flock(2) on a lock file of the folder, ".kelvo-hold.lock", that
// only the runs of the folder's user can open:
//  - Not the banner file: it comes and goes. Every creation unlinks what stands at the name
//    and creates a new file exclusively (so that no symlink planted there is followed), and
//    the archive loop deletes it again; a lock on it would go with each file.
//  - Not the folder itself: anybody who may read a shared folder such as C:\TEMP may lock
//    it too, and would keep every run waiting. The lock file is created mode 0600 and must
//    belong to this process's user; in a folder that passes the safety check (see
//    UnsafeFolderWhy below) nobody else can put another in its place. One that belongs to
//    somebody else holds nothing and is refused at once, without a wait.
//  - The lock is taken before the banner file is created and given up only after it has
//    been deleted; another run takes it only then, so it never creates, replaces or
//    deletes the file while this run's archiver reads it.
//  - A folder replaced between our open and our lock (renamed away, made anew) would be
//    locked as the wrong object: after the lock the name must still lead to the folder
//    locked, else it is opened and locked again. A folder replaced later is caught by the
//    banner file's identity (below).
//  - The holder deletes the lock file before it lets go, so that a run leaves the folder as
//    it found it; a run that locks a file no longer at the name takes the lock anew.
//  - The kernel drops the lock when its holder ends in any way, so a run that was killed
//    leaves no hold behind, only a lock file and a banner file that the next run takes over.
//  - The descriptors are closed across the archiver's exec: no child keeps the hold.
//  - On local file systems flock and the fcntl locks of the sharing module do not see each
//    other; on NFS the kernel turns flock into a record lock, which the lock file, open for
//    writing, can take.
//
// The banner file's identity: the file that this run created at the held name, in the
// folder it holds, is passed to the children (KELVO_HELD_FILE, device and inode), and the
// command interpreter refuses any other file as the archiver's input. A descriptor of that
// file stays open until the hold is given up, so that its inode number cannot pass to
// another file meanwhile.
//
// The wait polls with short sleeps, like the log's wait, but without a tone: it is another
// run of this program that holds the name, for the length of one archive. A wait that goes
// on for long is said once on standard error, naming the holder where /proc/locks tells it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/child_variables.h"
#include "platform/dos_names.h"
#include "platform/dos_path.h"
#include "platform/fd.h"
#include "platform/holder.h"
#include "platform/platform.h"
#include "platform/sharing.h"
#include "platform/trust.h"

namespace platform {
namespace {

constexpr int kHoldPollMs = 20;
constexpr int kHoldPatienceMs = 10'000;  // a wait this long is said on standard error
constexpr char kLockName[] = ".kelvo-hold.lock";
constexpr mode_t kLockMode = 0600;
constexpr std::size_t kPidMax = 20;
constexpr std::size_t kNumberMax = 20;
// "KELVO_HELD_FILE=" pid ":" device ":" inode, or pid ":-" while no file is known.
constexpr std::size_t kHeldFileEntryMax =
    sizeof(child_variables::kHeldFile) + kPidMax + 1 + kNumberMax + 1 + kNumberMax + 1;

struct HoldState {
  Fd folder;  // the held folder (O_PATH) while a name is held, and kept between archives
  Fd lock;    // its lock file, kept open between archives; locked exclusively while held
  bool locked = false;
  struct stat folder_entry = {};  // what `folder` and `lock` are, to tell them at their names
  struct stat lock_entry = {};
  dos_path::HostPath folder_path;  // the folder's host path, as the name's lookup gave it
  Text79 dos_name;                 // the name held, as DOS gave it
  Text255 name;                    // the held name's last component, as DOS gave it
  // A file has been created at the name in this folder: whatever stood there under another
  // case of the name was replaced then, and the next is created without a lookup.
  bool created_once = false;
  Fd file;  // the banner file this run created at the name, kept open (O_PATH)
  std::array<char, kHeldFileEntryMax> entry{};  // putenv keeps this very buffer
  bool in_environment = false;
  long holder = 0;     // the process that took the hold: a forked copy holds nothing of it
  bool armed = false;  // a name is held, or was to be: the children read only our file
};
HoldState hold = {};

/// The host folder that holds the name, and the name's last component, or the code of why
/// there is none. A device has no folder to hold: empty, with 0.
int FolderOf(std::string_view name, dos_path::HostPath& folder, std::string_view& last) {
  folder.Truncate(0);
  name = name.substr(0, kPathMax);
  const std::size_t split = name.find_last_of("\\/:");
  last = split == std::string_view::npos ? name : name.substr(split + 1);
  // The folder alone is looked up, so the name itself is not searched for in it; a last
  // component that is no plain name is left to the whole lookup.
  const bool plain = !last.empty() && last != "." && last != ".." &&
                     last.find_first_of(std::string_view("*?\0", 3)) == std::string_view::npos;
  if (plain) {
    const dos_path::Resolved parent = dos_path::Resolve(
        split == std::string_view::npos ? std::string_view(".") : name.substr(0, split + 1));
    if (parent.error != kOk) return kPathNotFound;
    if (parent.device != dos_path::Device::kNone) return kPathNotFound;
    if (dos_path::DeviceOf(last) != dos_path::Device::kNone) return kOk;
    folder.Assign(parent.host.View());
    return kOk;
  }
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  if (resolved.error != kOk && resolved.error != kFileNotFound) return resolved.error;
  if (resolved.device != dos_path::Device::kNone) return kOk;
  const std::string_view host = resolved.host.View();
  const std::size_t slash = host.rfind('/');
  folder.Assign(slash == 0 ? std::string_view("/") : host.substr(0, slash));
  last = {};
  return kOk;
}

std::string_view Number(char* buffer, std::size_t size, unsigned long long value) {
  const auto end = std::to_chars(buffer, buffer + size, value).ptr;
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

/// Passes the banner file to the children: its identity, or "-" for none yet.
void PassHeldFile(const struct stat* file) {
  char pid[kPidMax] = {};
  char device[kNumberMax] = {};
  char inode[kNumberMax] = {};
  std::string_view identity[] = {"-", {}, {}};
  if (file != nullptr) {
    identity[0] = Number(device, sizeof(device), file->st_dev);
    identity[1] = ":";
    identity[2] = Number(inode, sizeof(inode), file->st_ino);
  }
  const std::string_view parts[] = {
      child_variables::kHeldFile,
      "=",
      Number(pid, sizeof(pid), static_cast<unsigned long long>(child_variables::ProcessId())),
      ":",
      identity[0],
      identity[1],
      identity[2]};
  char* at = hold.entry.data();
  for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
  *at = '\0';
  if (!hold.in_environment) hold.in_environment = putenv(hold.entry.data()) == 0;
}

}  // namespace

std::string HolderOf(const struct stat& file) {
  std::ifstream locks("/proc/locks");
  char wanted[64] = {};
  std::snprintf(wanted, sizeof(wanted), "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after
    // the number.
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> where;
    if (kind != "FLOCK" || where != wanted) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? pid : pid + " (" + name + ")";
  }
  return {};
}

namespace {

/// Opens, or creates, the folder's lock file; invalid when it cannot be had or is not ours.
/// `info` is then what it is.
Fd OpenLockFile(int folder, struct stat& info) {
  Fd lock(
      openat(folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
  static const uid_t me = geteuid();
  if (!lock.Valid() || fstat(lock.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != me) {
    return {};
  }
  // Ours, but opened up meanwhile (by our own user): nobody else may lock it.
  if ((info.st_mode & 077) != 0) fchmod(lock.Get(), kLockMode);
  return lock;
}

/// Closes the folder and the lock file kept between archives; the lock goes with them.
void CloseKept() {
  hold.lock.Reset();
  hold.folder.Reset();
  hold.locked = false;
  hold.created_once = false;
  hold.folder_path.Truncate(0);
  hold.dos_name.Clear();
}

}  // namespace

std::string UnsafeFolderWhy(std::string_view name) {
  dos_path::HostPath folder;
  std::string_view last;
  if (FolderOf(name, folder, last) != kOk || folder.Empty()) return {};
  return UntrustedHostPathWhy(folder.View());
}

std::string ForeignLockWhy(std::string_view name) {
  dos_path::HostPath folder;
  std::string_view last;
  if (FolderOf(name, folder, last) != kOk || folder.Empty()) return {};
  const std::string lock = folder.Str() + "/" + kLockName;
  struct stat info = {};
  if (lstat(lock.c_str(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode)) {
    return lock + " is no file, and no run can hold the banner file: remove it";
  }
  if (info.st_uid != geteuid()) {
    return lock + " belongs to uid " + std::to_string(info.st_uid) +
           ", and no run of this user can hold the banner file: remove it, or give the node a "
           "banner folder of its own";
  }
  return {};
}

int HoldFileName(std::string_view name) {
  LetGoOfFileName();
  // A forked copy shares the descriptors' locks with the process that took them: it holds
  // nothing, and opens its own.
  if (hold.lock.Valid() && hold.holder != child_variables::ProcessId()) CloseKept();
  name = name.substr(0, kPathMax);
  // Held in place: nothing per archive comes from the heap. The lock file of the last
  // archive's hold is still open: the same name has the same folder, which the checks
  // after the lock confirm.
  if (hold.lock.Valid() && hold.dos_name.View() != name) ReleaseFileName();
  dos_path::HostPath folder;
  const Text255 kept_last = hold.name;
  std::string_view last;
  int code = kOk;
  if (hold.lock.Valid()) {
    folder.Assign(hold.folder_path.View());
    last = kept_last.View();
  } else {
    code = FolderOf(name, folder, last);
    if (code == kOk && folder.Empty()) return kOk;  // a device
  }
  // From here on, the programs this run starts read no file under the name but one this
  // run created in the folder held; whatever fails below, they refuse every other.
  hold.armed = true;
  hold.holder = child_variables::ProcessId();
  PassHeldFile(nullptr);
  if (code != kOk) return code;
  int waited_ms = 0;
  for (;;) {
    if (!hold.lock.Valid()) {
      Fd opened(open(folder.CStr(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!opened.Valid()) {
        // A missing folder is for the creation to meet; one this process may not reach
        // cannot hold a banner file either.
        return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : kAccessDenied;
      }
      Fd lock = OpenLockFile(opened.Get(), hold.lock_entry);
      if (!lock.Valid() || fstat(opened.Get(), &hold.folder_entry) != 0) return kAccessDenied;
      hold.folder = std::move(opened);
      hold.lock = std::move(lock);
      hold.folder_path.Assign(folder.View());
      hold.dos_name.Assign(name);
      hold.name.Assign(last);
    }
    if (flock(hold.lock.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        // No such locks here: nothing is held, but the file is still told by its folder.
        hold.lock.Reset();
        return kOk;
      }
      if (waited_ms < kHoldPatienceMs && waited_ms + kHoldPollMs >= kHoldPatienceMs) {
        const std::string holder = HolderOf(hold.lock_entry);
        ReportHostLine(LocaleText("KELVO: waiting for the banner file " +
                                  std::string(name.substr(0, kPathMax))) +
                       ": " + folder.Str() + "/" + kLockName + " is held by " +
                       (holder.empty() ? std::string("another process") : "process " + holder));
      }
      waited_ms += kHoldPollMs;
      SleepMilliseconds(kHoldPollMs);
      continue;
    }
    // Locked, but the lock counts only while the names still lead to what was locked: the
    // folder, and the lock file, which its last holder deletes before it lets go.
    struct stat at_name = {};
    struct stat lock_at_name = {};
    if (stat(folder.CStr(), &at_name) == 0 && host_files::SameEntry(at_name, hold.folder_entry) &&
        fstatat(hold.folder.Get(), kLockName, &lock_at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        host_files::SameEntry(lock_at_name, hold.lock_entry)) {
      hold.locked = true;
      return kOk;
    }
    // The folder was replaced, or the lock file deleted by its holder, meanwhile: the lock
    // is given up with the descriptor, and taken anew.
    const Text79 held_name = hold.dos_name;
    const Text255 held_last = hold.name;
    CloseKept();
    hold.dos_name = held_name;
    hold.name = held_last;
  }
}

bool host_files::HeldCreationPath(std::string_view dos_name, dos_path::HostPath& host) {
  if (!hold.created_once || !hold.folder.Valid() || hold.file.Valid() ||
      hold.dos_name.View() != dos_name.substr(0, kPathMax)) {
    return false;
  }
  host.Assign(hold.folder_path.View());
  host.AppendComponent(dos_names::LowerHostName(dos_names::UpperDos(hold.name.View())));
  return !host.TooLong();
}

void host_files::NewFileName(std::string_view dos_name, dos_path::HostPath& host) {
  if (!hold.folder.Valid() || hold.dos_name.View() != dos_name.substr(0, kPathMax)) return;
  const std::string_view path = host.View();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.substr(0, slash) != hold.folder_path.View()) return;
  host.Truncate(slash);
  host.AppendComponent(dos_names::LowerHostName(dos_names::UpperDos(hold.name.View())));
}

void host_files::NoteCreatedFile(std::string_view host_path, int fd) {
  if (!hold.folder.Valid() || hold.file.Valid()) return;
  const std::size_t slash = host_path.rfind('/');
  const std::string_view host_name = host_path.substr(slash + 1);
  if (hold.name.Empty() || !ascii::SameIgnoringCase(host_name, hold.name.View())) return;
  // The file counts only where it stands in the folder held, not in one that has come to
  // the folder's name since.
  struct stat created = {};
  struct stat in_folder = {};
  const std::string name(host_name);
  if (fstat(fd, &created) != 0) return;
  Fd at_name(openat(hold.folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at_name.Valid() || fstat(at_name.Get(), &in_folder) != 0 ||
      !host_files::SameEntry(created, in_folder)) {
    return;
  }
  hold.file = std::move(at_name);
  hold.created_once = true;
  PassHeldFile(&created);
  dos_path::KeepFound(hold.dos_name.View(), host_path, created);
}

bool HeldFileIsOurs() { return !hold.armed || hold.file.Valid(); }

void LetGoOfFileName() {
  hold.file.Reset();
  if (hold.locked && hold.holder == child_variables::ProcessId()) flock(hold.lock.Get(), LOCK_UN);
  hold.locked = false;
  // Without a lock file (no locks on this file system) nothing is kept for the next hold.
  if (!hold.lock.Valid()) CloseKept();
  hold.armed = false;
  // Emptied in place rather than taken out: putting a variable back into the environment
  // grows its array on the heap, for every archive.
  if (hold.in_environment) hold.entry[sizeof(child_variables::kHeldFile)] = '\0';
}

void ReleaseFileName() {
  // The lock file goes while it is locked, before the lock, so that the folder is left as it
  // was found; a run that waits on it meets a name that leads elsewhere, and takes the lock
  // anew. Where another run holds it now, that run deletes it when it is done.
  if (hold.lock.Valid() && hold.holder == child_variables::ProcessId() &&
      (hold.locked || flock(hold.lock.Get(), LOCK_EX | LOCK_NB) == 0)) {
    struct stat at_name = {};
    if (fstatat(hold.folder.Get(), kLockName, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        host_files::SameEntry(at_name, hold.lock_entry)) {
      unlinkat(hold.folder.Get(), kLockName, 0);
    }
  }
  hold.file.Reset();
  CloseKept();
  hold.name.Clear();
  hold.armed = false;
  if (hold.in_environment) hold.entry[sizeof(child_variables::kHeldFile)] = '\0';
}

}  // namespace platform
