// The hold on the banner file's name. The banner file has one fixed name in its folder, and
// two runs may use the same folder at once (one node started twice, or nodes that share a
// temporary folder). From the moment a run creates the file until it has deleted it after
// the archiver has read it, the file must be that run's alone.
//
// The hold is an exclusive flock(2) on the folder that holds the name, not on the file:
//  - The file itself comes and goes. Every creation unlinks what stands at the name and
//    creates a new file exclusively (so that no symlink planted there is followed), and
//    the archive loop deletes it again. A lock on the file would go with each file, and a
//    run that had locked an old file would take it for the one now at the name. The folder
//    stays the same object through all of it, so a lock on it covers every step at once.
//  - The lock is taken before the banner file is created and given up only after it has
//    been deleted; another run takes it only then, so it never creates, replaces or
//    deletes the file while this run's archiver reads it.
//  - A folder replaced between our open and our lock (renamed away, made anew) would be
//    locked as the wrong object: after the lock the name must still lead to the folder
//    locked, else it is opened and locked again.
//  - The kernel drops the lock when its holder ends in any way, so a run that was killed
//    leaves no hold behind, only a banner file that the next creation replaces.
//  - The descriptor is closed across the archiver's exec: no child keeps the hold.
//  - Nothing else of ours locks a folder: the sharing locks are flocks and record locks on
//    files. On local file systems flock and fcntl locks do not see each other. On NFS the
//    kernel turns flock into a record lock, which a folder opened for reading cannot take;
//    there nothing is held, as before.
// The wait polls with short sleeps, like the log's wait, but without a tone: it is another
// run of this program that holds the name, for the length of one archive.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "platform/dos_path.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/sharing.h"

namespace platform {
namespace {

constexpr int kHoldPollMs = 20;

struct HoldState {
  Fd folder;  // the locked folder while a name is held
};
HoldState hold = {};

/// The host folder that holds the name, or the code of why there is none. A device has
/// no folder to hold: empty, with 0.
int FolderOf(std::string_view name, dos_path::HostPath& folder) {
  folder.Truncate(0);
  name = name.substr(0, kPathMax);
  const std::size_t split = name.find_last_of("\\/:");
  const std::string_view last = split == std::string_view::npos ? name : name.substr(split + 1);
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
  return kOk;
}

}  // namespace

int HoldFileName(std::string_view name) {
  ReleaseFileName();
  // Held in place: nothing per archive comes from the heap.
  dos_path::HostPath folder;
  const int code = FolderOf(name, folder);
  if (code != kOk || folder.Empty()) return code;
  for (;;) {
    Fd locked(open(folder.CStr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!locked.Valid()) {
      // A folder this process may not read cannot be locked; a missing one is for the
      // creation to meet.
      return errno == ENOENT || errno == ENOTDIR ? kPathNotFound : kOk;
    }
    if (flock(locked.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return kOk;  // no such locks here
      SleepMilliseconds(kHoldPollMs);
      continue;
    }
    struct stat at_name = {};
    struct stat held = {};
    if (stat(folder.CStr(), &at_name) == 0 && fstat(locked.Get(), &held) == 0 &&
        host_files::SameEntry(at_name, held)) {
      hold.folder = std::move(locked);
      return kOk;
    }
    // The folder was replaced meanwhile: the lock is given up with the descriptor.
  }
}

void ReleaseFileName() { hold.folder.Reset(); }

}  // namespace platform
