#include "platform/errors.h"

#include <cerrno>

#include "platform/platform.h"

namespace platform {
namespace {

struct ErrorState {
  int extended = 0;
};
ErrorState state = {};

struct ErrnoRow {
  int host_errno;
  int dos_code;
};

// What DOS would have said for the same failure. A device-level failure is 150 plus the
// critical-error code: 12 (general failure) for an I/O error.
constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, kFileNotFound},     {ENOTDIR, kPathNotFound},    {ENAMETOOLONG, kPathNotFound},
    {ELOOP, kPathNotFound},      {ENXIO, kPathNotFound},      {ENODEV, kPathNotFound},
    {EMFILE, kTooManyOpenFiles}, {ENFILE, kTooManyOpenFiles}, {EACCES, kAccessDenied},
    {EPERM, kAccessDenied},      {EISDIR, kAccessDenied},     {EROFS, kAccessDenied},
    {EEXIST, kAccessDenied},     {ETXTBSY, kAccessDenied},    {EWOULDBLOCK, kAccessDenied},
    {EBUSY, kAccessDenied},      {EBADF, kInvalidHandle},     {ENOMEM, kNotEnoughMemory},
    {ENOSPC, kDiskWriteShort},   {EDQUOT, kDiskWriteShort},   {EFBIG, kDiskWriteShort},
    {EIO, kGeneralFailure},
};

}  // namespace

namespace errors {

int FromErrno(int host_errno) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.host_errno == host_errno) return row.dos_code;
  }
  // Not 162: the log writer takes that for another process holding the file and would
  // wait for it without end.
  return kUnknownFailure;
}

void SetExtended(int code) { state.extended = code; }

int Fail(int code, int extended) {
  state.extended = extended;
  return code;
}

int Fail(int code) { return Fail(code, code); }

int FailErrno(int host_errno) { return Fail(FromErrno(host_errno)); }

}  // namespace errors

int ExtendedError() { return state.extended; }

}  // namespace platform
