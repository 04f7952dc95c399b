// Host files opened the DOS way: an access (read, write, read-write) and a sharing mode
// that other opens of the same file, in this process or another, must respect. Internal
// to the platform; works on host paths, so it can be tested without DOS drives.
#pragma once

#include <sys/stat.h>

#include "platform/dos_path.h"
#include "platform/platform.h"

namespace platform::sharing {

/// Takes, on `lock_fd` (open for reading), the locks that stand for an open of the file
/// with this access and sharing; closing that descriptor gives them up. 0, or
/// kSharingViolation when another open holds the file against this one. `read_only_file`
/// is the file's read-only attribute, which changes what compatibility mode means.
int Hold(int lock_fd, Access access, Sharing sharing, bool read_only_file);

}  // namespace platform::sharing

namespace platform::host_files {

/// True when the host mode has none of the three write bits: the DOS read-only attribute.
bool IsReadOnlyMode(unsigned mode);

/// True when the two host stats are of one and the same entry (device and inode).
bool SameEntry(const struct stat& a, const struct stat& b);

/// Opens an existing host file (symlinks followed) with DOS access and sharing.
/// `extra_flags` are added to the open (O_APPEND). Returns 0, or the DOS code with the
/// extended error set: 5 and 32 when another open holds the file; 5 and 5 for a
/// directory, or for a read-only file opened with write access (also as root); 2, 3, 4
/// from the host's errno. Any entry that is not a regular file (a FIFO, a socket, a device
/// node) is refused at once with 5, 5: no open waits on one.
int OpenFile(const char* host_path, Access access, Sharing sharing, int extra_flags,
             HostHandle& handle);

/// Creates a host file for reading and writing, in compatibility mode. With `replace`, an
/// existing regular file or symlink of that name is unlinked first, so that neither a
/// symlink nor a file hard-linked elsewhere is ever written through; a read-only file
/// (5, 5), a file another open holds (5, 32) and any other kind of entry (5, 5) are
/// refused. Without `replace`, any entry of that name refuses the creation with 5. The
/// new file has mode 0666 less the umask.
int CreateFile(const char* host_path, bool replace, HostHandle& handle);

/// Tells the banner file's hold (hold.cpp) of a file just created at this host path.
void NoteCreatedFile(std::string_view host_path, int fd);
/// Where a new file at the held name goes without a lookup: true, with `host`, once a file
/// has been created there in this hold's folder (what stood at the name under another case
/// was replaced then). The name in lower case in the held folder.
bool HeldCreationPath(std::string_view dos_name, dos_path::HostPath& host);
/// A file that the lookup did not find at the held name is created under the name in lower
/// case, as dosemu2 creates a DOS file; DOS shows it under the same name. Changes `host`
/// (the lookup's path to create) only for the held name in the held folder.
void NewFileName(std::string_view dos_name, dos_path::HostPath& host);

/// Closes the handle's descriptors (never standard input or output) and resets it. 0, or
/// the code of an error the host reports on closing.
int CloseHandle(HostHandle& handle);

}  // namespace platform::host_files
