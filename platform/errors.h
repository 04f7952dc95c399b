// The one table from host errno values to DOS error codes, and the extended error of the
// last failed file operation. Internal to the platform (and the helper programs).
#pragma once

namespace platform::errors {

/// The DOS code for a host errno value (ENOENT 2, ENOTDIR 3, EMFILE 4, EACCES 5, ENOSPC 101,
/// EIO 162, ...); any errno without a DOS counterpart gives 31.
int FromErrno(int host_errno);

/// Records why the last file operation failed (0 clears it); read by ExtendedError().
void SetExtended(int code);

/// A failed file operation's result: records `extended` as the extended error and gives
/// `code` back.
int Fail(int code, int extended);
/// The same, with the code as its own extended error.
int Fail(int code);
/// Fail with the DOS code of a host errno value.
int FailErrno(int host_errno);

}  // namespace platform::errors
