// Text files and files of records, named by DOS paths. The DOS side (cutting the name,
// the drive, devices, the empty name) is resolved here; opening with access and sharing
// is the host layer's (sharing.h); the line rules work on the file's own buffer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/dos_path.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/sharing.h"

namespace platform {
namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = 0x1A;
// How far back from the end of a file an end-of-file mark is looked for before appending.
constexpr std::size_t kEndMarkWindow = 128;
// DOS: the access or sharing bits of an open mode are none it knows.
constexpr int kInvalidAccessCode = 12;
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;

using errors::Fail;
using errors::FailErrno;

HostHandle StandardStream(int fd) {
  HostHandle handle;
  handle.fd = fd;
  handle.is_std = true;
  return handle;
}

/// The host side of a device name. CON reads standard input and writes to the terminal,
/// or nowhere when there is none (a descriptor of -1 takes every write and reads as empty).
int OpenDevice(dos_path::Device device, Access access, HostHandle& handle) {
  handle = HostHandle{};
  const int access_flags = access == Access::kRead    ? O_RDONLY
                           : access == Access::kWrite ? O_WRONLY
                                                      : O_RDWR;
  switch (device) {
    case dos_path::Device::kNul:
      handle.fd = open("/dev/null", access_flags | O_CLOEXEC);
      if (handle.fd < 0) return FailErrno(errno);
      handle.is_device = true;
      return kOk;
    case dos_path::Device::kCon:
      if (access == Access::kRead) {
        handle = StandardStream(kStandardInput);
        return kOk;
      }
      handle.fd = open("/dev/tty", access_flags | O_CLOEXEC | O_NOCTTY);
      handle.is_device = true;
      return kOk;
    case dos_path::Device::kNone:
    case dos_path::Device::kOther:
      break;
  }
  return Fail(kAccessDenied);
}

/// Opens an existing file or a device by its DOS name (not empty).
int OpenExisting(std::string_view name, Access access, Sharing sharing, int extra_flags,
                 HostHandle& handle) {
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  if (resolved.device != dos_path::Device::kNone) {
    return OpenDevice(resolved.device, access, handle);
  }
  if (resolved.error != kOk) return Fail(resolved.error);
  return host_files::OpenFile(resolved.host.CStr(), access, sharing, extra_flags, handle);
}

void Attach(TextFile& file, const HostHandle& handle, bool writing) {
  file.handle = handle;
  file.open = true;
  file.writing = writing;
  file.position = 0;
  file.filled = 0;
  file.host_end = false;
}

void Detach(TextFile& file) {
  file.handle = HostHandle{};
  file.open = false;
  file.writing = false;
  file.position = 0;
  file.filled = 0;
  file.host_end = false;
}

/// Detaches `file`, then attaches to it what `open(cut_name, handle)` opens, or the standard
/// stream `standard_fd` for an empty name. The open's code when it fails.
template <typename Open>
int AttachNamed(TextFile& file, std::string_view name, int standard_fd, bool writing,
                const Open& open) {
  Detach(file);
  const std::string_view cut = name.substr(0, kPathMax);
  HostHandle handle;
  if (cut.empty()) {
    handle = StandardStream(standard_fd);
  } else {
    const int code = open(cut, handle);
    if (code != kOk) return code;
  }
  Attach(file, handle, writing);
  return kOk;
}

/// A device, or a file created (replacing an existing one when `replace`) by its DOS name.
int OpenToCreate(std::string_view name, bool replace, HostHandle& handle) {
  const auto create = [replace, &handle](const dos_path::HostPath& host) {
    const int code = host_files::CreateFile(host.CStr(), replace, handle);
    if (code == kOk) host_files::NoteCreatedFile(host.View(), handle.fd);
    return code;
  };
  dos_path::HostPath held;
  if (host_files::HeldCreationPath(name, held)) return create(held);
  dos_path::Resolved resolved = dos_path::Resolve(name);
  if (resolved.device != dos_path::Device::kNone) {
    return OpenDevice(resolved.device, Access::kWrite, handle);
  }
  if (resolved.error == kFileNotFound) host_files::NewFileName(name, resolved.host);
  if (resolved.error == kOk || resolved.error == kFileNotFound) return create(resolved.host);
  return Fail(resolved.error);
}

/// Standard output for the empty name, a device, or a file created (replacing an existing
/// one when `replace`) by its DOS name.
int CreateNamed(TextFile& file, std::string_view name, bool replace) {
  return AttachNamed(file, name, kStandardOutput, true,
                     [replace](std::string_view cut, HostHandle& handle) {
                       return OpenToCreate(cut, replace, handle);
                     });
}

/// Cuts a disk file at the first Ctrl-Z of its last bytes: what DOS programs left as the
/// end of the text must not stand between the old text and the new.
int CutAtEndMark(int fd) {
  struct stat status = {};
  if (fstat(fd, &status) != 0) return FailErrno(errno);
  if (!S_ISREG(status.st_mode) || status.st_size <= 0) return kOk;
  const off_t window = std::min<off_t>(status.st_size, kEndMarkWindow);
  const off_t start = status.st_size - window;
  char tail[kEndMarkWindow];
  off_t got = 0;
  while (got < window) {
    const ssize_t n = pread(fd, tail + got, static_cast<std::size_t>(window - got), start + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno);
    if (n == 0) break;  // shorter than it was a moment ago: look at what there is
    got += n;
  }
  const void* mark = std::memchr(tail, kCtrlZ, static_cast<std::size_t>(got));
  if (mark == nullptr) return kOk;
  const off_t cut = start + (static_cast<const char*>(mark) - tail);
  if (ftruncate(fd, cut) != 0) return FailErrno(errno);
  return kOk;
}

/// Refills the buffer once it is used up. 0, or the code of a read error, after which
/// the file reads as ended.
int Fill(TextFile& file) {
  if (file.position < file.filled || file.host_end) return kOk;
  file.position = 0;
  file.filled = 0;
  if (file.handle.fd < 0) {
    file.host_end = true;
    return kOk;
  }
  ssize_t n;
  do {
    n = read(file.handle.fd, file.buffer.data(), file.buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    file.host_end = true;
    return FailErrno(errno);
  }
  if (n == 0) file.host_end = true;
  file.filled = static_cast<std::size_t>(n);
  return kOk;
}

/// The next byte, left unread; false at the end of the file.
int Peek(TextFile& file, bool& have, char& byte) {
  const int code = Fill(file);
  have = file.position < file.filled;
  if (have) byte = file.buffer[file.position];
  return code;
}

/// Takes back the `stored` bytes that a failed write put at the end of a file opened to
/// append (a full disk takes part of a line): the board's log must not end in a torn line,
/// to which the next writer's line would be joined. Only while nothing stands behind them:
/// with compatibility sharing another node may append at the same time.
void TakeBackAppended(int fd, std::size_t stored) {
  if (stored == 0) return;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) == 0) return;
  struct stat status = {};
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  if (status.st_size != end || end < static_cast<off_t>(stored)) return;
  if (ftruncate(fd, end - static_cast<off_t>(stored)) != 0) return;  // the write's code stands
}

/// Writes out what is buffered. What the host does not take is given up, so that a
/// failure is reported once, by the call that meets it.
int Flush(TextFile& file) {
  const std::size_t count = file.filled;
  file.filled = 0;
  if (file.handle.fd < 0) return kOk;  // a console without a terminal
  std::size_t done = 0;
  // The host may store less than asked; only a second attempt tells why.
  while (done < count) {
    const ssize_t n = write(file.handle.fd, file.buffer.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? FailErrno(errno) : Fail(kDiskWriteShort);
      TakeBackAppended(file.handle.fd, done);
      return code;
    }
    done += static_cast<std::size_t>(n);
  }
  return kOk;
}

int Put(TextFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    if (file.filled == file.buffer.size()) {
      const int code = Flush(file);
      if (code != kOk) return code;
    }
    const std::size_t n = std::min(file.buffer.size() - file.filled, bytes.size());
    std::memcpy(file.buffer.data() + file.filled, bytes.data(), n);
    file.filled += n;
    bytes.remove_prefix(n);
  }
  return kOk;
}

int OpenToRead(std::string_view name, HostHandle& handle) {
  return OpenExisting(name, Access::kRead, Sharing::kCompatibility, 0, handle);
}

int OpenToAppend(std::string_view name, HostHandle& handle) {
  // O_APPEND: other programs that append to the same file (a board's other nodes) never
  // have their lines overwritten by ours.
  int code = OpenExisting(name, Access::kReadWrite, Sharing::kCompatibility, O_APPEND, handle);
  if (code != kOk) return code;
  if (!handle.is_device) code = CutAtEndMark(handle.fd);
  if (code != kOk) host_files::CloseHandle(handle);
  return code;
}

bool ReadableText(const TextFile& file) { return file.open && !file.writing; }

}  // namespace

int OpenTextRead(TextFile& file, std::string_view name) {
  return AttachNamed(file, name, kStandardInput, false, OpenToRead);
}

int CreateText(TextFile& file, std::string_view name) { return CreateNamed(file, name, true); }

int CreateNewText(TextFile& file, std::string_view name) { return CreateNamed(file, name, false); }

int AppendText(TextFile& file, std::string_view name) {
  return AttachNamed(file, name, kStandardOutput, true, OpenToAppend);
}

int ReadLine(TextFile& file, char* line, std::size_t max, std::size_t& length) {
  length = 0;
  if (!ReadableText(file)) return Fail(kInvalidHandle);
  bool have = false;
  char byte = 0;
  // The line itself, as far as it fits, taken a buffer at a time: a description list is
  // read whole for every archive.
  for (;;) {
    const int code = Fill(file);
    if (code != kOk) return code;
    if (file.position == file.filled) break;  // the end of the file
    const char* start = file.buffer.data() + file.position;
    const std::size_t room = std::min(file.filled - file.position, max - length);
    const void* cr = std::memchr(start, kCr, room);
    std::size_t taken = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - start) : room;
    const void* end_mark = std::memchr(start, kCtrlZ, taken);
    if (end_mark) taken = static_cast<std::size_t>(static_cast<const char*>(end_mark) - start);
    if (taken > 0) std::memcpy(line + length, start, taken);
    length += taken;
    file.position += taken;
    if (file.position < file.filled) {
      have = true;
      byte = file.buffer[file.position];
      break;
    }
  }
  // The rest of an over-long line, through its CR; a Ctrl-Z still ends the text.
  while (have && byte != kCr && byte != kCtrlZ) {
    ++file.position;
    const int code = Peek(file, have, byte);
    if (code != kOk) return code;
  }
  if (!have || byte == kCtrlZ) return kOk;
  ++file.position;  // the CR
  const int code = Peek(file, have, byte);
  if (code != kOk) return code;
  if (have && byte == kLf) ++file.position;
  return kOk;
}

int AtEndOfText(TextFile& file, bool& at_end) {
  at_end = true;
  if (!ReadableText(file)) return Fail(kInvalidHandle);
  bool have = false;
  char byte = 0;
  const int code = Peek(file, have, byte);
  if (code != kOk) return code;
  at_end = !have || byte == kCtrlZ;
  return kOk;
}

int WriteLine(TextFile& file, std::string_view text) {
  if (!file.open || !file.writing) return Fail(kInvalidHandle);
  const int code = Put(file, text);
  if (code != kOk) return code;
  return Put(file, "\r\n");
}

int CloseText(TextFile& file) {
  if (!file.open) return Fail(kInvalidHandle);
  int code = file.writing ? Flush(file) : kOk;
  const int close_code = host_files::CloseHandle(file.handle);
  if (code == kOk && close_code != kOk) code = Fail(close_code);
  Detach(file);
  return code;
}

int OpenRecordFile(RecordFile& file, std::string_view name, std::size_t record_size,
                   std::uint8_t mode) {
  file = RecordFile{};
  const int access_bits = mode & 0x07;
  const int sharing_bits = (mode >> 4) & 0x07;
  if (access_bits > static_cast<int>(Access::kReadWrite) ||
      sharing_bits > static_cast<int>(Sharing::kDenyNone) || (mode & 0x08) != 0) {
    return Fail(kInvalidAccessCode);
  }
  const std::string_view cut = name.substr(0, kPathMax);
  if (cut.empty()) return Fail(kFileNotFound);
  HostHandle handle;
  const int code = OpenExisting(cut, static_cast<Access>(access_bits),
                                static_cast<Sharing>(sharing_bits), 0, handle);
  if (code != kOk) return code;
  file.handle = handle;
  file.open = true;
  file.record_size = record_size == 0 ? 1 : record_size;
  return kOk;
}

int ReadBlock(RecordFile& file, void* buffer, std::size_t count, std::size_t& records_read) {
  records_read = 0;
  if (!file.open) return Fail(kInvalidHandle);
  if (count > std::numeric_limits<std::size_t>::max() / file.record_size) {
    return Fail(kNotEnoughMemory);
  }
  const std::size_t wanted = count * file.record_size;
  std::size_t got = 0;
  while (got < wanted && file.handle.fd >= 0) {
    const ssize_t n = read(file.handle.fd, static_cast<char*>(buffer) + got, wanted - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  records_read = got / file.record_size;
  return kOk;
}

int CloseRecordFile(RecordFile& file) {
  if (!file.open) return Fail(kInvalidHandle);
  const int code = host_files::CloseHandle(file.handle);
  file = RecordFile{};
  return code == kOk ? kOk : Fail(code);
}

}  // namespace platform
