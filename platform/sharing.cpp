#include "platform/sharing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fd.h"

// Which open refuses which, as DOS with SHARE decides it (Ralf Brown's Interrupt List,
// INT 21h AH=3Dh, table 01403). Rows: the open that holds the file; columns: a later open.
//
//               |  Compat   DenyAll   DenyWrite  DenyRead   DenyNone
//               |  R W RW   R W RW    R W RW     R W RW     R W RW
//   Compat    R |  Y Y Y    N N N     1 N N      N N N      1 N N
//             W |  Y Y Y    N N N     N N N      N N N      N N N
//             RW|  Y Y Y    N N N     N N N      N N N      N N N
//   DenyAll   * |  C C C    N N N     N N N      N N N      N N N
//   DenyWrite R |  2 C C    N N N     Y N N      N N N      Y N N
//             W |  C C C    N N N     N N N      Y N N      Y N N
//             RW|  C C C    N N N     N N N      N N N      Y N N
//   DenyRead  R |  C C C    N N N     N Y N      N N N      N Y N
//             W |  C C C    N N N     N N N      N Y N      N Y N
//             RW|  C C C    N N N     N N N      N N N      N Y N
//   DenyNone  R |  2 C C    N N N     Y Y Y      N N N      Y Y Y
//             W |  C C C    N N N     N N N      Y Y Y      Y Y Y
//             RW|  C C C    N N N     N N N      N N N      Y Y Y
//
//   Y succeeds; N fails with 5; C fails through the critical-error handler; 1 and 2
//   succeed when the file is read-only and fail otherwise (as N and as C).
//
// Here every refusal is 5, with the extended error 32 (sharing violation): the log writer
// waits on both. Compatibility mode is taken as the table and the DOS programmer's
// reference give it: compatibility opens never refuse each other, also between separate
// programs ("allows other programs full access to the file"); Windows 3 tasks, which
// refuse a second task's compatibility open, are not DOS. The entries 1 and 2 say that a
// compatibility open for reading of a read-only file is a deny-write open; a write open of
// a read-only file fails before sharing is considered.
//
// Outside compatibility mode the table is one rule: two opens conflict when one asks for
// an access that the other denies. A compatibility open conflicts with every open that is
// not one. Each open therefore shows what it has and what it denies by holding a shared
// record lock on one marker byte per kind: read access, write access, deny read, deny
// write, compatibility. A new open refuses itself when another open holds a marker that
// conflicts with it. The markers lie far beyond any real offset of a file, so they never
// stand in the way of the data.
//
// Two kinds of host lock are used, and they must not see each other. On a local Linux file
// system flock(2) locks and fcntl(2) record locks are separate and never conflict, which
// this code relies on: every open also holds a shared flock of the whole file, so that a
// program holding it exclusively (util-linux `flock -x FILE command`) holds it against
// every open of ours, while the record locks on the markers carry the table between our
// own opens. On NFS and CIFS the kernel turns flock into a record lock over the whole file;
// there the markers of a file would always seem held, and a second open of a file already
// open would be refused.
//
// Record locks are of the open-file-description kind (F_OFD_SETLK): they belong to the
// open, not the process, so that closing another descriptor of the same file does not drop
// them, and two opens in one process judge each other like two processes (DOS lets one
// program open a file in compatibility mode more than once; this program never does).
// A shared lock needs a descriptor open for reading: a write-only open holds its locks on a
// second, read-only descriptor.

namespace platform {
namespace {

// A file of this size cannot exist; the markers still leave room for their own length.
constexpr off_t kMarkerBase = off_t{1} << 62;

enum Marker : unsigned {
  kGate = 0,  // held while an open is being decided
  kReadAccess,
  kWriteAccess,
  kDenyRead,
  kDenyWrite,
  kCompatibility,
  kMarkerCount,
};

constexpr unsigned Bit(Marker marker) { return 1u << marker; }

// An open's markers and the markers of other opens that refuse it.
struct Claim {
  unsigned held = 0;
  unsigned refused_by = 0;
};

Claim ClaimFor(Access access, Sharing sharing, bool read_only_file) {
  const bool reads = access != Access::kWrite;
  const bool writes = access != Access::kRead;
  if (sharing == Sharing::kCompatibility && read_only_file && !writes) {
    sharing = Sharing::kDenyWrite;
  }
  if (sharing == Sharing::kCompatibility) {
    return {Bit(kCompatibility), Bit(kReadAccess) | Bit(kWriteAccess)};
  }
  const bool denies_read = sharing == Sharing::kDenyAll || sharing == Sharing::kDenyRead;
  const bool denies_write = sharing == Sharing::kDenyAll || sharing == Sharing::kDenyWrite;
  Claim claim{0, Bit(kCompatibility)};
  if (reads) {
    claim.held |= Bit(kReadAccess);
    claim.refused_by |= Bit(kDenyRead);
  }
  if (writes) {
    claim.held |= Bit(kWriteAccess);
    claim.refused_by |= Bit(kDenyWrite);
  }
  if (denies_read) {
    claim.held |= Bit(kDenyRead);
    claim.refused_by |= Bit(kReadAccess);
  }
  if (denies_write) {
    claim.held |= Bit(kDenyWrite);
    claim.refused_by |= Bit(kWriteAccess);
  }
  return claim;
}

enum class LockResult { kTaken, kHeldElsewhere, kUnsupported };

struct flock MarkerRange(Marker marker, short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kMarkerBase + marker;
  range.l_len = 1;
  return range;
}

LockResult SetMarker(int fd, Marker marker, short type) {
  struct flock range = MarkerRange(marker, type);
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return LockResult::kTaken;
  if (errno == EAGAIN || errno == EACCES) return LockResult::kHeldElsewhere;
  return LockResult::kUnsupported;
}

void ReleaseMarkers(int fd, unsigned markers) {
  for (unsigned m = 0; m < kMarkerCount; ++m) {
    if (markers & (1u << m)) SetMarker(fd, static_cast<Marker>(m), F_UNLCK);
  }
}

/// True when another open holds a lock on any of the markers. Neighbouring markers are
/// asked about in one call: a compatibility open's two (read and write access) are one.
bool HeldByAnother(int fd, unsigned markers) {
  for (unsigned m = 0; m < kMarkerCount; ++m) {
    if (!(markers & (1u << m))) continue;
    struct flock range = MarkerRange(static_cast<Marker>(m), F_WRLCK);
    while (m + 1 < kMarkerCount && (markers & (1u << (m + 1)))) {
      ++m;
      ++range.l_len;
    }
    if (fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK) return true;
  }
  return false;
}

// Two opens deciding at the same moment may each see the other's markers and both give
// up; each tries again after a short pause that differs between processes.
constexpr int kDecideAttempts = 50;

void PauseBeforeAttempt(int attempt) {
  const long spread_us = (static_cast<long>(getpid()) * 7919 + attempt * 104729) % 1500;
  struct timespec pause = {0, (250 + spread_us) * 1000};
  nanosleep(&pause, nullptr);
}

}  // namespace

namespace sharing {

int Hold(int lock_fd, Access access, Sharing sharing, bool read_only_file) {
  if (flock(lock_fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return kSharingViolation;
  // Any other flock failure: the file system keeps no such locks, and there is nobody to
  // be refused by.

  // The decision is made atomic without an exclusive lock, which would need a descriptor
  // open for writing (a read-only file opened for reading has none). Markers are taken
  // first and looked at after: of two conflicting opens the later one always sees the
  // earlier, so both can never succeed. The gate byte shows an open still deciding, whose
  // markers may go away again; only then is a refusal worth another attempt.
  const Claim claim = ClaimFor(access, sharing, read_only_file);
  for (int attempt = 1;; ++attempt) {
    const LockResult gate = SetMarker(lock_fd, kGate, F_RDLCK);
    if (gate == LockResult::kUnsupported) return kOk;  // no record locks here: no table
    if (gate == LockResult::kHeldElsewhere) return kSharingViolation;
    bool refused = false;
    for (unsigned m = 0; m < kMarkerCount && !refused; ++m) {
      if (claim.held & (1u << m)) {
        refused = SetMarker(lock_fd, static_cast<Marker>(m), F_RDLCK) != LockResult::kTaken;
      }
    }
    if (!refused) refused = HeldByAnother(lock_fd, claim.refused_by);
    if (!refused) {
      SetMarker(lock_fd, kGate, F_UNLCK);
      return kOk;
    }
    ReleaseMarkers(lock_fd, claim.held);
    const bool another_deciding = HeldByAnother(lock_fd, Bit(kGate));
    SetMarker(lock_fd, kGate, F_UNLCK);
    if (!another_deciding || attempt == kDecideAttempts) return kSharingViolation;
    PauseBeforeAttempt(attempt);
  }
}

}  // namespace sharing

namespace host_files {
namespace {

using errors::Fail;
using errors::FailErrno;

int OpenHost(const char* host_path, int flags) {
  int fd;
  do {
    fd = open(host_path, flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int AccessFlags(Access access) {
  switch (access) {
    case Access::kRead:
      return O_RDONLY;
    case Access::kWrite:
      return O_WRONLY;
    case Access::kReadWrite:
      break;
  }
  return O_RDWR;
}

}  // namespace

bool IsReadOnlyMode(unsigned mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int OpenFile(const char* host_path, Access access, Sharing sharing, int extra_flags,
             HostHandle& handle) {
  handle = HostHandle{};
  // Not blocking, so that a FIFO put at the name cannot hang the open; only a regular file
  // is kept, and on one the flag changes nothing (no mandatory locks on Linux), so it stays.
  Fd file(OpenHost(host_path, AccessFlags(access) | extra_flags | O_NONBLOCK));
  // A FIFO without a reader (opened for writing), a socket, a device node without its
  // device: none of them is a DOS file.
  if (!file.Valid()) return errno == ENXIO ? Fail(kAccessDenied) : FailErrno(errno);
  struct stat status = {};
  if (fstat(file.Get(), &status) != 0) return FailErrno(errno);
  // A directory, a FIFO, a socket or a device node: DOS opens none of them as a file, and
  // reading a FIFO would wait for a writer for ever. DOS devices are known by their names
  // before a host path is ever opened.
  if (!S_ISREG(status.st_mode)) return Fail(kAccessDenied);
  // The host lets root write anything; DOS has no such user.
  const bool read_only = IsReadOnlyMode(status.st_mode);
  if (access != Access::kRead && read_only) return Fail(kAccessDenied);

  int reader_fd = -1;
  if (access == Access::kWrite) {
    reader_fd = OpenHost(host_path, O_RDONLY | O_NONBLOCK);
    if (reader_fd < 0) return FailErrno(errno);
  }
  Fd reader(reader_fd);
  if (reader.Valid()) {
    struct stat reader_status = {};
    if (fstat(reader.Get(), &reader_status) != 0) return FailErrno(errno);
    // Renamed in between: the locks would stand for another file.
    if (!SameEntry(status, reader_status)) return Fail(kAccessDenied);
  }
  const int lock_fd = reader.Valid() ? reader.Get() : file.Get();
  if (sharing::Hold(lock_fd, access, sharing, read_only) != kOk) {
    return Fail(kAccessDenied, kSharingViolation);
  }
  handle.lock_fd = reader.Release();
  handle.fd = file.Release();
  return kOk;
}

namespace {

// Takes away what stands at the name, so that a new file can be made there: a regular file
// that may be replaced, or a symlink. 0, or the code of why it stays.
int ClearForCreate(const char* host_path) {
  struct stat status = {};
  if (lstat(host_path, &status) != 0) return errno == ENOENT ? kOk : FailErrno(errno);
  if (S_ISREG(status.st_mode)) {
    if (IsReadOnlyMode(status.st_mode)) return Fail(kAccessDenied);
    // What DOS refuses to truncate, another open holding it, is not unlinked either.
    Fd existing(OpenHost(host_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat existing_status = {};
    if (existing.Valid() && fstat(existing.Get(), &existing_status) == 0 &&
        SameEntry(status, existing_status) &&
        sharing::Hold(existing.Get(), Access::kReadWrite, Sharing::kCompatibility, false) != kOk) {
      return Fail(kAccessDenied, kSharingViolation);
    }
  } else if (!S_ISLNK(status.st_mode)) {
    return Fail(kAccessDenied);  // a directory, a device node, a pipe or a socket
  }
  // A symlink is removed, never followed: in a shared directory it may point anywhere.
  if (unlink(host_path) != 0 && errno != ENOENT) return FailErrno(errno);
  return kOk;
}

}  // namespace

int CreateFile(const char* host_path, bool replace, HostHandle& handle) {
  handle = HostHandle{};
  // An entry at the name refuses a new file with 5, also when no descriptor is left.
  struct stat status = {};
  if (!replace && lstat(host_path, &status) == 0) return Fail(kAccessDenied);
  // Exclusive, and never through a symlink: whatever appears at the name meanwhile is not
  // written through either. Mostly nothing stands there (the banner file is deleted after
  // each archive), so the name is looked at only when something does.
  constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  Fd file(OpenHost(host_path, kCreateFlags));
  if (!file.Valid() && errno == EEXIST) {
    if (!replace) return Fail(kAccessDenied);
    if (const int code = ClearForCreate(host_path); code != kOk) return code;
    file.Reset(OpenHost(host_path, kCreateFlags));
  }
  if (!file.Valid()) return FailErrno(errno);
  if (sharing::Hold(file.Get(), Access::kReadWrite, Sharing::kCompatibility, false) != kOk) {
    return Fail(kAccessDenied, kSharingViolation);
  }
  handle.fd = file.Release();
  return kOk;
}

int CloseHandle(HostHandle& handle) {
  int code = kOk;
  if (!handle.is_std && handle.fd >= 0 && close(handle.fd) != 0 && errno != EINTR) {
    code = errors::FromErrno(errno);
  }
  if (handle.lock_fd >= 0) close(handle.lock_fd);
  handle = HostHandle{};
  return code;
}

}  // namespace host_files
}  // namespace platform
