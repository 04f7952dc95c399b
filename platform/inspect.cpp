/*
 * Answers questions about the host side of DOS paths by resolving the path and then asking the
 * file system about the result. InspectPath is the common first step: LookAtProgram and PeekFile
 * call it and open the host path it gives only when it reports a regular file. The drive and user
 * look-ups stand apart and work from the environment, the current directory and the password file.
 * Nothing is remembered between calls, so an answer describes the moment it was taken.
 */
#include "platform/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/sharing.h"

namespace platform {
namespace {

ProgramKind KindOf(const std::string& host) {
  // O_NONBLOCK: a FIFO put where a program should be must not hold the look up.
  Fd fd(open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return ProgramKind::kNone;
  unsigned char head[4] = {};
  // A short file leaves the rest of head zero, and the checks on got keep each signature from
  // matching bytes that were not read. An empty file or a failed read ends as kOther; kNone is for
  // a failed open.
  const ssize_t got = read(fd.Get(), head, sizeof(head));
  if (got >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    return ProgramKind::kLinux;
  }
  if (got >= 2 && head[0] == '#' && head[1] == '!') return ProgramKind::kLinux;
  if (got >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) {
    return ProgramKind::kDos;
  }
  return ProgramKind::kOther;
}

// Where a path whose folders are missing would lie, named as written below its drive's
// root: enough for the sysop to see which host folder is meant. Empty for a path without
// a drive and a root.
std::string WhereItWouldBe(std::string_view dos_path) {
  if (dos_path.size() < 3 || dos_path[1] != ':' || (dos_path[2] != '\\' && dos_path[2] != '/')) {
    return std::string();
  }
  std::string host = dos_path::DriveRoot(dos_path[0]);
  if (host.empty()) return host;
  // The copy starts at the separator after the colon: with a root of /srv/c, C:\NODIR\A.TXT gives
  // /srv/c/NODIR/A.TXT. A separator is dropped where the host path already ends in one, so a root
  // with a trailing slash gets no double slash.
  for (char c : dos_path.substr(2)) {
    const char host_char = c == '\\' ? '/' : c;
    if (host_char == '/' && !host.empty() && host.back() == '/') continue;
    host += host_char;
  }
  return host;
}

}  // namespace

HostEntry InspectPath(std::string_view dos_path) {
  HostEntry entry;
  // Cut before resolving, so that Resolve and WhereItWouldBe work on the same name.
  if (dos_path.size() > kPathMax) dos_path = dos_path.substr(0, kPathMax);
  if (dos_path.empty()) {
    entry.error = kPathNotFound;
    return entry;
  }
  const dos_path::Resolved resolved = dos_path::Resolve(dos_path);
  entry.error = resolved.error;
  entry.host = resolved.host.Str();
  entry.device = resolved.device != dos_path::Device::kNone;
  if (entry.error == kPathNotFound) entry.host = WhereItWouldBe(dos_path);
  // A device leaves here with kOk and every file flag false, so callers must test regular as well
  // as error.
  if (entry.error != kOk || entry.device) return entry;
  struct stat info = {};
  if (!dos_path::StatFollowed(resolved, info)) {
    // The name's entry is there, but leads nowhere.
    struct stat link_info = {};
    entry.symlink = lstat(entry.host.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
    entry.error = kFileNotFound;
    return entry;
  }
  struct stat link_info = {};
  // info describes the target and link_info the entry itself, so symlink can be true together with
  // regular or directory.
  entry.symlink = lstat(entry.host.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
  entry.fifo = S_ISFIFO(info.st_mode);
  entry.directory = S_ISDIR(info.st_mode);
  entry.regular = S_ISREG(info.st_mode);
  entry.readable = access(entry.host.c_str(), R_OK) == 0;
  entry.writable = access(entry.host.c_str(), W_OK) == 0 &&
                   (entry.directory || !host_files::IsReadOnlyMode(info.st_mode));
  // For a privileged user access may grant X_OK although no execute bit is set, so a file must
  // also carry at least one.
  entry.executable = access(entry.host.c_str(), X_OK) == 0 &&
                     (entry.directory || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0);
  entry.sticky = (info.st_mode & S_ISVTX) != 0;
  entry.owned = geteuid() == 0 || info.st_uid == geteuid();
  if (entry.regular) entry.kind = KindOf(entry.host);
  return entry;
}

std::vector<DriveMapping> DriveMap() {
  std::vector<DriveMapping> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    char variable[] = "DOSDRIVE_?";
    // The array's size counts the closing NUL, so size minus 2 is the index of the question mark:
    // 11 - 2 = 9.
    variable[sizeof(variable) - 2] = letter;
    DriveMapping drive;
    drive.letter = letter;
    drive.set = std::getenv(variable) != nullptr;
    drive.host = dos_path::DriveRoot(letter);
    // A drive whose variable is set but which has no root stays in the list, with exists false.
    if (!drive.set && drive.host.empty()) continue;
    struct stat info = {};
    drive.exists =
        !drive.host.empty() && stat(drive.host.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    drives.push_back(drive);
  }
  return drives;
}

char DriveOf(std::string_view dos_path) {
  if (dos_path.size() >= 2 && dos_path[1] == ':') {
    const char c = ascii::Upper(dos_path[0]);
    return c >= 'A' && c <= 'Z' ? c : 0;
  }
  // With a null buffer getcwd allocates the result itself, which is why free is the deleter.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return 0;
  const std::string current = dos_path::DosPathOf(cwd.get());
  return current.empty() ? 0 : current[0];
}

std::string UserName() { return UserNameOf(geteuid()); }

std::string UserNameOf(unsigned uid) {
  // The password file read as text: the C library's look-up needs shared libraries that a
  // static program cannot rely on. Users from a directory service show as their number.
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    const std::size_t name_end = line.find(':');
    // A missing first colon is passed on as npos; adding 1 to it would wrap to 0 and search the
    // line from its start.
    const std::size_t password_end =
        name_end == std::string::npos ? name_end : line.find(':', name_end + 1);
    if (password_end == std::string::npos) continue;
    const std::size_t uid_end = line.find(':', password_end + 1);
    // For user:x:1000:1000 the colons are at 4, 6 and 11, so 4 characters from 7 give 1000.
    // Without a third colon the length is huge and substr stops at the line's end.
    const std::string field = line.substr(password_end + 1, uid_end - password_end - 1);
    if (!field.empty() && field == std::to_string(uid)) return line.substr(0, name_end);
  }
  return "uid " + std::to_string(uid);
}

ProgramLook LookAtProgram(std::string_view dos_path, std::span<const std::string> markers) {
  ProgramLook look;
  const HostEntry entry = InspectPath(dos_path);
  if (entry.error != kOk || !entry.regular) return look;
  Fd fd(open(entry.host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return look;
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd.Get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The whole file is gathered before the search, so a marker that spans two reads is still
    // found.
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (bytes.starts_with("#!")) {
    const std::size_t start = bytes.find_first_not_of(" \t", 2);
    const std::size_t end =
        start == std::string::npos ? start : bytes.find_first_of(" \t\n", start);
    // From "#!/bin/sh -e" start is 2 and end is 9, which gives /bin/sh. A bare "#!" line has start
    // and end both on the newline, and the interpreter stays empty.
    if (start != std::string::npos) look.interpreter = bytes.substr(start, end - start);
    struct stat info = {};
    look.interpreter_runs = !look.interpreter.empty() &&
                            stat(look.interpreter.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                            access(look.interpreter.c_str(), X_OK) == 0;
  }
  // The order of markers decides, not their position in the file. An empty marker is skipped
  // because find would match it in any file.
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (!markers[i].empty() && bytes.find(markers[i]) != std::string::npos) {
      look.marker = static_cast<int>(i);
      break;
    }
  }
  return look;
}

int PeekFile(std::string_view dos_path,
             const std::function<void(std::uint64_t size, const PeekAt& read_at)>& look) {
  const HostEntry entry = InspectPath(dos_path);
  if (entry.error != kOk) return entry.error;
  if (!entry.regular) return kAccessDenied;
  Fd fd(open(entry.host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return kAccessDenied;
  struct stat info = {};
  // Checked again on the open descriptor, since the path may lead elsewhere by now; the size then
  // belongs to the file that is read.
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return kAccessDenied;
  const int raw = fd.Get();
  // The reader holds the bare descriptor, which fd closes on return, so look must not keep the
  // reader for later use.
  look(static_cast<std::uint64_t>(info.st_size),
       [raw](std::uint64_t offset, std::span<std::uint8_t> out) {
         std::size_t done = 0;
         while (done < out.size()) {
           const ssize_t got =
               pread(raw, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
           if (got < 0 && errno == EINTR) continue;
           // End of file or an error: out may already be partly filled when false is returned.
           if (got <= 0) return false;
           done += static_cast<std::size_t>(got);
         }
         return true;
       });
  return kOk;
}

}  // namespace platform
