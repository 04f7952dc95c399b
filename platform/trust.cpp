// The one rule for what a run trusts. A file or folder may be trusted when no other user
// than this process's and root can change it or put another in its place:
//  - every step of the path, from the root down: each folder on the way, each symlink on
//    the way (followed as the kernel follows it, to the folders its target names), and the
//    entry itself that the last link leads to;
//  - each belongs to this user or to root: the owner may always change it, whatever its
//    mode, and the owner of a link may put another in its place even in a sticky folder;
//  - no folder or file may be written by its group or by every user, save a folder with the
//    sticky bit, in which nobody may rename or delete what is not theirs (/tmp), and the
//    entry itself where the rule lets its group write;
//  - an access ACL that lets a named user or group write counts as another user's write;
//    with an ACL, the mode's group bits are the ACL's mask, and the owning group's own right
//    is its entry under that mask.
// A link's own mode means nothing on Linux, so a link is judged by its owner alone.
//
// The walk takes one lstat for each step. With an ACL the mode's group bits are its mask, and
// without a write bit there no entry of it may write: only a step whose group write bit is
// set is asked for its ACL (one getxattr). A program's first bytes are read once, for a
// script's interpreter. Names of users and groups are looked up only for the message.
#include "platform/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_path.h"
#include "platform/fd.h"
#include "platform/le_reader.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr int kLinksMax = 40;             // the kernel follows no more on one lookup
constexpr int kInterpretersMax = 4;       // nor starts a script's interpreter's more deeply
constexpr std::size_t kScriptHead = 256;  // the bytes of a "#!" line the kernel reads

// The access ACL as the kernel stores it: a 4-byte version, then 8-byte entries of a 16-bit
// tag, a 16-bit permission and a 32-bit id, all little-endian.
constexpr char kAclName[] = "system.posix_acl_access";
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

/// The name of the id in /etc/passwd or /etc/group ("name:password:id:..."), read as text:
/// the C library's look-up needs shared libraries that a static program cannot rely on.
/// Empty when the file does not name it (a user from a directory service).
std::string NameIn(const char* file, unsigned id) {
  // Read with plain calls: a file stream would link the C++ locales into every program,
  // and each of them starts once per archive.
  std::string text;
  if (const Fd names(open(file, O_RDONLY | O_CLOEXEC)); names.Valid()) {
    std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t got = read(names.Get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  const std::string wanted = std::to_string(id);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::size_t name_end = line.find(':');
    const std::size_t password_end =
        name_end == std::string_view::npos ? name_end : line.find(':', name_end + 1);
    if (password_end == std::string_view::npos) continue;
    const std::size_t id_end = line.find(':', password_end + 1);
    if (line.substr(password_end + 1, id_end - password_end - 1) == wanted) {
      return std::string(line.substr(0, name_end));
    }
  }
  return {};
}

/// "user NAME", or "uid N" for a user the password file does not name.
std::string User(unsigned uid) {
  const std::string name = NameIn("/etc/passwd", uid);
  return name.empty() ? "uid " + std::to_string(uid) : "user " + name;
}

/// Who may own what is trusted: "user NAME or root", or "root" for root's own runs.
std::string TrustedOwners() {
  return geteuid() == 0 ? std::string("root") : User(geteuid()) + " or root";
}

/// The user as chown takes it: the name, else the number.
std::string ChownName(unsigned uid) {
  const std::string name = NameIn("/etc/passwd", uid);
  return name.empty() ? std::to_string(uid) : name;
}

bool OwnerTrusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

/// Who other than the owner may write an entry, by its mode and its access ACL.
struct Writers {
  bool group = false;  // its owning group
  bool other = false;  // every user
  // A named user or group of its ACL: "user NAME" or "group NAME", and setfacl's "u:NAME".
  std::string named;
  std::string named_entry;
};

Writers WritersOf(const std::string& path, const struct stat& info) {
  Writers writers;
  writers.group = (info.st_mode & S_IWGRP) != 0;
  writers.other = (info.st_mode & S_IWOTH) != 0;
  std::vector<std::uint8_t> acl(kAclHeader + 16 * kAclEntry);
  ssize_t size = lgetxattr(path.c_str(), kAclName, acl.data(), acl.size());
  if (size < 0 && errno == ERANGE) {
    size = lgetxattr(path.c_str(), kAclName, nullptr, 0);
    if (size > 0) {
      acl.resize(static_cast<std::size_t>(size));
      size = lgetxattr(path.c_str(), kAclName, acl.data(), acl.size());
    }
  }
  // No ACL (or a file system without them): the mode says it all.
  if (size < static_cast<ssize_t>(kAclHeader)) return writers;
  const std::span<const std::uint8_t> bytes(acl.data(), static_cast<std::size_t>(size));
  struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
  };
  std::vector<Entry> entries;
  LeReader reader{bytes};
  reader.Skip(kAclHeader);
  while (reader.ok && reader.data.size() - reader.position >= kAclEntry) {
    Entry e;
    e.tag = reader.Read16();
    e.perm = reader.Read16();
    e.id = reader.Read32();
    entries.push_back(e);
  }
  std::uint16_t mask = 07;
  std::uint16_t group_obj = 0;
  bool has_group_obj = false;
  for (const Entry& e : entries) {
    if (e.tag == kAclMask) mask = e.perm;
    if (e.tag == kAclGroupObj) {
      group_obj = e.perm;
      has_group_obj = true;
    }
  }
  if (has_group_obj) writers.group = (group_obj & mask & kAclWrite) != 0;
  for (const Entry& e : entries) {
    if (!writers.named.empty()) break;
    if ((e.perm & mask & kAclWrite) == 0) continue;
    if (e.tag == kAclUser) {
      // The owner named again is the owner; root and this user are trusted anyway.
      if (e.id == info.st_uid || OwnerTrusted(e.id)) continue;
      const std::string name = NameIn("/etc/passwd", e.id);
      writers.named = name.empty() ? "uid " + std::to_string(e.id) : "user " + name;
      writers.named_entry = "u:" + (name.empty() ? std::to_string(e.id) : name);
    } else if (e.tag == kAclGroup) {
      const std::string name = NameIn("/etc/group", e.id);
      writers.named = name.empty() ? "gid " + std::to_string(e.id) : "group " + name;
      writers.named_entry = "g:" + (name.empty() ? std::to_string(e.id) : name);
    }
  }
  return writers;
}

/// Why the folder or file at the real path `path` is not to be trusted, or empty.
std::string JudgeStep(const std::string& path, const struct stat& info, bool entry,
                      const TrustRule& rule) {
  const bool folder = S_ISDIR(info.st_mode);
  if (!OwnerTrusted(info.st_uid)) {
    return path + " belongs to " + User(info.st_uid) + ", not to " + TrustedOwners() + " (" +
           (folder ? "use a folder of this user's own, mode 0700, or chown "
                   : "use a file of this user's own, or chown ") +
           ChownName(geteuid()) + " " + path + ")";
  }
  // Nobody may rename or delete in a sticky folder what is not theirs.
  if (folder && (info.st_mode & S_ISVTX) != 0) return {};
  const bool group_allowed = entry && rule.group_may_write;
  // The mode's group bits are the ACL's mask, where there is one: without their write bit
  // no entry of the ACL may write, and it need not be read.
  Writers writers;
  writers.other = (info.st_mode & S_IWOTH) != 0;
  writers.group = (info.st_mode & S_IWGRP) != 0;
  if (!writers.other && writers.group) writers = WritersOf(path, info);
  const std::string sticky = folder ? ", or chmod +t where others must write there" : "";
  if (writers.other || (writers.group && !group_allowed)) {
    return path + " may be written by other users (chmod " + (group_allowed ? "o-w " : "go-w ") +
           path + sticky + ")";
  }
  if (!writers.named.empty()) {
    return path + " may be written by " + writers.named + ", whom its ACL lets write (setfacl -x " +
           writers.named_entry + " " + path + sticky + ")";
  }
  return {};
}

/// The walk of UntrustedHostPathWhy; `real` gets the real path of the entry ("" when the walk
/// found no entry to judge), and `info` its status.
std::string Walk(std::string_view host_path, const TrustRule& rule, std::string& real,
                 struct stat& info) {
  real.clear();
  if (host_path.empty()) return {};
  std::string rest;
  if (host_path.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return {};
    rest = cwd.get();
    rest += '/';
  }
  rest.append(host_path);
  const auto is_last = [&rest](std::size_t from) {
    return rest.find_first_not_of('/', from) == std::string::npos;
  };
  if (lstat("/", &info) != 0) return {};
  if (std::string why = JudgeStep("/", info, is_last(0), rule); !why.empty()) return why;
  std::string at;  // the real folder reached, every step to it judged; "" for the root
  std::size_t pos = 0;
  int links = 0;
  for (;;) {
    pos = rest.find_first_not_of('/', pos);
    if (pos == std::string::npos) break;
    std::size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string_view name = std::string_view(rest).substr(pos, end - pos);
    pos = end;
    if (name == ".") continue;
    if (name == "..") {
      at.resize(at.empty() ? 0 : at.rfind('/'));
      continue;
    }
    std::string step = at;
    step += '/';
    step.append(name);
    if (lstat(step.c_str(), &info) != 0) return {};
    if (S_ISLNK(info.st_mode)) {
      if (!OwnerTrusted(info.st_uid)) {
        return step + " is a link of " + User(info.st_uid) + ", not of " + TrustedOwners() +
               " (make it anew as this user, or chown -h " + ChownName(geteuid()) + " " + step +
               ")";
      }
      if (++links > kLinksMax) return {};
      std::array<char, PATH_MAX> target{};
      const ssize_t length = readlink(step.c_str(), target.data(), target.size() - 1);
      if (length <= 0) return {};
      std::string followed(target.data(), static_cast<std::size_t>(length));
      followed += '/';
      followed.append(rest, pos);
      rest = std::move(followed);
      pos = 0;
      if (rest.front() == '/') at.clear();
      continue;
    }
    const bool entry = is_last(pos);
    if (!entry && !S_ISDIR(info.st_mode)) return {};
    if (std::string why = JudgeStep(step, info, entry, rule); !why.empty()) return why;
    at = std::move(step);
  }
  real = at.empty() ? "/" : at;
  return {};
}

/// The interpreter a program's "#!" line names, or empty.
std::string InterpreterOfFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return {};
  std::array<char, kScriptHead> head{};
  ssize_t got = -1;
  do {
    got = read(fd.Get(), head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return {};
  return std::string(
      ScriptInterpreter(std::string_view(head.data(), static_cast<std::size_t>(got))));
}

}  // namespace

std::string UntrustedHostPathWhy(std::string_view host_path, TrustRule rule) {
  struct stat judged = {};
  return UntrustedHostPathWhy(host_path, rule, judged);
}

std::string UntrustedHostPathWhy(std::string_view host_path, TrustRule rule, struct stat& judged) {
  std::string real;
  struct stat info = {};
  std::string why = Walk(host_path, rule, real, info);
  judged = {};
  if (!real.empty()) judged = info;
  if (!rule.program) return why;
  // A script runs what its interpreter makes of it: that one is judged as a program too.
  for (int depth = 0; why.empty() && !real.empty() && depth < kInterpretersMax; ++depth) {
    if (!S_ISREG(info.st_mode)) break;
    const std::string script = real;
    const std::string interpreter = InterpreterOfFile(script);
    if (interpreter.empty()) break;
    why = Walk(interpreter, TrustRule{}, real, info);
    if (!why.empty()) why = "the interpreter of the script " + script + ": " + why;
  }
  return why;
}

void JudgeKeptProgram(std::string_view dos_path) {
  const dos_path::Resolved resolved = dos_path::Resolve(dos_path);
  if (resolved.error != kOk || resolved.device != dos_path::Device::kNone) return;
  struct stat judged = {};
  if (!UntrustedHostPathWhy(resolved.host.View(), {.program = true}, judged).empty() ||
      judged.st_ino == 0) {
    return;
  }
  // A script is left to be judged where it starts: its interpreter is another file, whose
  // own mode the program's lstat does not show.
  if (!InterpreterOfFile(std::string(resolved.host.View())).empty()) return;
  dos_path::MarkTrusted(dos_path, judged);
}

std::string UntrustedFileWhy(std::string_view dos_path, TrustRule rule) {
  dos_path = dos_path.substr(0, kPathMax);
  if (dos_path.empty()) return {};
  const dos_path::Resolved resolved = dos_path::Resolve(dos_path);
  if (resolved.error != kOk || resolved.device != dos_path::Device::kNone) return {};
  return UntrustedHostPathWhy(resolved.host.View(), rule);
}

std::string_view ScriptInterpreter(std::string_view first_bytes) {
  if (!first_bytes.starts_with("#!")) return {};
  const std::string_view line = first_bytes.substr(2, first_bytes.find('\n') - 2);
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find_first_of(std::string_view(" \t\0", 3), start);
  return line.substr(start, end == std::string_view::npos ? end : end - start);
}

std::string UserNameOf(unsigned uid) {
  const std::string name = NameIn("/etc/passwd", uid);
  return name.empty() ? "uid " + std::to_string(uid) : name;
}

}  // namespace platform
