#include "platform/dos_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/bounded_text.h"
#include "platform/dos_names.h"
#include "platform/platform.h"

// Every archive of a run has its paths resolved several times over (the log, the banner
// file, the programs), so the resolver works in buffers of its own, HostPath and Text255 (a
// host name has at most 255 bytes), and reads directories with getdents64 into a buffer on
// the stack: opendir would take its buffer from the heap.

namespace platform::dos_path {
namespace {

constexpr std::size_t kDirectoryBufferBytes = 8192;

// "KELVO_HELD_NAME=", this process's id and ":", the shown name, ":", the host folder, "/",
// the host name.
constexpr std::size_t kPidMax = 20;
constexpr std::size_t kHeldEntryMax =
    sizeof(child_variables::kHeldName) + kPidMax + 1 + 13 + HostPath::kMax + 1 + 256;

struct PathState {
  // A relative drive directory counts from here, however the program moves later.
  bool start_dir_taken = false;
  HostPath start_dir;
  // The environment entry of the held name. putenv keeps this very buffer in the
  // environment (setenv would copy each value to the heap and never free the last), so a
  // new name is written over it in place.
  std::array<char, kHeldEntryMax> held_entry{};
  bool held_in_environment = false;
};
PathState state = {};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void WorkingDirectory(HostPath& out) {
  char buffer[PATH_MAX];
  out.Assign(getcwd(buffer, sizeof(buffer)) != nullptr ? std::string_view(buffer)
                                                       : std::string_view());
}

const HostPath& StartDirectory() {
  if (!state.start_dir_taken) CaptureStartDirectory();
  return state.start_dir;
}

// Repeated and trailing slashes and "." components go; ".." stays, since a symlink
// before it decides where it leads.
void NormalizeHost(std::string_view path, HostPath& out) {
  out.Assign({});
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part != ".") {
      out.Append("/");
      out.Append(part);
    }
    i = end;
  }
  if (out.Empty()) out.Assign("/");
}

// Empty when the path cannot be resolved.
void RealPath(const HostPath& path, HostPath& out) {
  char buffer[PATH_MAX];
  const bool resolved = !path.TooLong() && realpath(path.CStr(), buffer) != nullptr;
  out.Assign(resolved ? std::string_view(buffer) : std::string_view());
}

// The host root of a drive, empty when it has none.
void DriveRootInto(char letter, HostPath& root) {
  root.Assign({});
  letter = ascii::Upper(letter);
  if (letter < 'A' || letter > 'Z') return;
  char variable[] = "DOSDRIVE_?";
  variable[sizeof(variable) - 2] = letter;
  const char* value = std::getenv(variable);
  if (value == nullptr) {
    if (letter == 'Z') root.Assign("/");
    return;
  }
  if (*value == '\0') return;
  if (value[0] == '/') {
    NormalizeHost(value, root);
    return;
  }
  HostPath joined(StartDirectory().View());
  joined.AppendComponent(value);
  NormalizeHost(joined.View(), root);
}

// The part of `path` below `root`, when root is a whole-component prefix of it.
bool BelowRoot(std::string_view root, std::string_view path, std::string_view& rest) {
  if (root == "/") {
    if (path.empty() || path[0] != '/') return false;
    rest = path.substr(1);
    return true;
  }
  if (path.substr(0, root.size()) != root) return false;
  if (path.size() == root.size()) {
    rest = {};
    return true;
  }
  if (path[root.size()] != '/') return false;
  rest = path.substr(root.size() + 1);
  return true;
}

struct DriveMatch {
  char letter = 0;
  HostPath root;  // the drive's root as configured
  HostPath rest;  // the path below it, "/"-separated, no leading slash
};

// The drive whose root is the longest prefix of an absolute host path; both are compared
// with symlinks resolved, so a drive configured through a link still holds its files.
// On a tie the earlier letter wins.
bool DriveHolding(const HostPath& host_path, DriveMatch& match) {
  if (host_path.Empty()) return false;  // a working directory that is gone
  HostPath real_path;
  RealPath(host_path, real_path);
  if (real_path.Empty()) NormalizeHost(host_path.View(), real_path);
  std::size_t best_length = 0;
  bool found = false;
  HostPath root;
  HostPath real_root;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    DriveRootInto(letter, root);
    if (root.Empty()) continue;
    RealPath(root, real_root);
    if (real_root.Empty()) continue;
    std::string_view rest;
    if (!BelowRoot(real_root.View(), real_path.View(), rest)) continue;
    if (found && real_root.View().size() <= best_length) continue;
    found = true;
    best_length = real_root.View().size();
    match.letter = letter;
    match.root.Assign(root.View());
    match.rest.Assign(rest);
  }
  return found;
}

// Calls visit(name) for each entry of a host directory but "." and "..", in the host's order,
// until it returns false. False when the directory cannot be read; errno then says why.
template <typename Visit>
bool ScanHostDirectory(const char* host_dir, Visit visit) {
  const int fd = open(host_dir, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(dirent64) char buffer[kDirectoryBufferBytes];
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return got == 0;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && !visit(name)) {
        close(fd);
        return true;
      }
    }
  }
}

// A NUL would cut the host path short; wildcards and a second ":" make no DOS name.
bool IsUsableComponent(std::string_view text) {
  return text.find_first_of(std::string_view("*?:\0", 4)) == std::string_view::npos;
}

std::string_view WithoutTrailingDots(std::string_view name) {
  std::size_t end = name.find_last_not_of('.');
  return end == std::string_view::npos ? name : name.substr(0, end + 1);
}

// The name held for the programs a run starts (see HoldName), read from the environment:
// "shown:host dir/host name" after the id of the run that set it. Empty parts when none is
// held, the value has another form, or it is not this run's (see child_variables.h).
struct HeldName {
  std::string_view shown;
  std::string_view dir;
  std::string_view host_name;
};
HeldName ReadHeldName() {
  const std::string_view held = child_variables::OwnValue(child_variables::kHeldName);
  const std::size_t colon = held.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view path = held.substr(colon + 1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return {held.substr(0, colon), slash == 0 ? std::string_view("/") : path.substr(0, slash),
          path.substr(slash + 1)};
}

// True when the held name is `name` in `dir`; `found` is then the held entry's host name.
bool HeldEntry(const HostPath& dir, std::string_view name, Text255& found) {
  const HeldName held = ReadHeldName();
  if (held.host_name.empty() || held.host_name == "." || held.host_name == ".." ||
      held.host_name.size() > Text255::kMax || held.dir != dir.View() ||
      dos_names::UpperDos(held.shown) != dos_names::UpperDos(name)) {
    return false;
  }
  found.Assign(held.host_name);
  return true;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The entry that the directory search shows as `shown` (upper case, 8.3) when its lower-case
// host form is not an entry: the first in host directory order that comes to that name.
bool MatchShownName(const HostPath& dir, std::string_view shown, Text255& found, bool& listed) {
  // Every alias holds a "~": without one, only an 8.3 name can show under it, which an
  // ASCII host name must be already.
  const bool may_be_alias = shown.find('~') != std::string_view::npos;
  bool any = false;
  listed = ScanHostDirectory(dir.CStr(), [&](std::string_view entry) {
    if (!may_be_alias && IsAscii(entry) && !dos_names::IsShortName(entry)) return true;
    if (dos_names::OwnShortName(entry) != shown) return true;
    found.Assign(entry);
    any = true;
    return false;
  });
  return listed && any;
}

// The entry that a long DOS name stands for: the first in host directory order whose name,
// in the code page, is that name but for letter case.
bool MatchLongName(const HostPath& dir, std::string_view upper, Text255& found, bool& listed) {
  bool any = false;
  std::string dos;
  listed = ScanHostDirectory(dir.CStr(), [&](std::string_view entry) {
    if (entry.size() < upper.size() || !dos_names::ToCodePage(entry, dos)) return true;
    if (dos.size() != upper.size() || dos_names::UpperDos(dos) != upper) return true;
    found.Assign(entry);
    any = true;
    return false;
  });
  return listed && any;
}

// True when `dir` has an entry of exactly this host name; `info` is then its lstat.
bool HasEntry(const HostPath& dir, std::string_view name, struct stat& info) {
  if (name.size() > Text255::kMax) return false;
  HostPath candidate(dir.View());
  candidate.AppendComponent(name);
  return !candidate.TooLong() && lstat(candidate.CStr(), &info) == 0;
}

// The host entry of `dir` that a DOS name stands for, as dosemu2 opens it: the entry held
// for this run under that name; else the name in lower case, when the directory has that
// entry; else, for an 8.3 name, the first entry in host directory order that the directory
// search shows under it, and for a longer one the first whose name matches but for case.
// A longer name is no name DOS passes: it comes from the host's side (a folder on Z:), so
// its exact host name is tried first. A directory that cannot be listed (no read permission,
// no descriptor left) still has its exact host names. False when there is none. `known`
// says when `info` holds the entry's lstat (a found name is not lstat'ed again).
bool MatchEntry(const HostPath& dir, std::string_view name, Text255& found, struct stat& info,
                bool& known) {
  found.Clear();
  known = false;
  if (name.size() > Text255::kMax) return false;  // longer than any host name
  if (HeldEntry(dir, name, found)) {
    HostPath held(dir.View());
    held.AppendComponent(found.View());
    // A held entry that is gone is not replaced by whatever has come to its name since.
    if (held.TooLong() || lstat(held.CStr(), &info) != 0) return false;
    known = true;
    return true;
  }
  const std::string upper = dos_names::UpperDos(name);
  const bool short_name = dos_names::IsShortName(upper) && upper.back() != '.';
  const auto take = [&](std::string_view host_name) {
    found.Assign(host_name);
    known = true;
    return true;
  };
  if (!short_name && HasEntry(dir, name, info)) return take(name);
  const std::string lower = dos_names::LowerHostName(upper);
  if (HasEntry(dir, lower, info) && (!short_name || dos_names::OwnShortName(lower) == upper)) {
    return take(lower);
  }
  bool listed = false;
  const bool any = short_name ? MatchShownName(dir, upper, found, listed)
                              : MatchLongName(dir, upper, found, listed);
  if (!listed && short_name && HasEntry(dir, name, info)) return take(name);
  if (!any && !name.empty() && name.back() == '.') {
    // DOS reads "FILE_ID." as "FILE_ID": a trailing dot is an empty extension.
    const std::string_view bare = WithoutTrailingDots(name);
    if (bare.size() < name.size()) return MatchEntry(dir, bare, found, info, known);
  }
  return any;
}

bool IsHostDirectory(const HostPath& path) {
  struct stat info;
  return !path.TooLong() && stat(path.CStr(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The components still to look up, "/"-separated (neither kind of name can hold one):
// first those of the working directory, host names already, then those of the DOS path.
struct Components {
  HostPath text;
  std::size_t count = 0;
  std::size_t host_count = 0;  // the first ones are host names
};

void Push(Components& components, std::string_view part, bool is_host) {
  if (components.count > 0) components.text.Append("/");
  components.text.Append(part);
  ++components.count;
  if (is_host) components.host_count = components.count;
}

void Pop(Components& components) {
  if (components.count == 0) return;
  const std::size_t slash = components.text.View().rfind('/');
  components.text.Truncate(slash == std::string_view::npos ? 0 : slash);
  --components.count;
  if (components.host_count > components.count) components.host_count = components.count;
}

void PushHostComponents(Components& components, std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    if (end > i) Push(components, rest.substr(i, end - i), true);
    i = end + 1;
  }
}

// The usual path on a Linux host is in lower case, as DOS names it in lower case first. Then
// one lstat of the whole path, each 8.3 DOS component in lower case and each longer one as
// it is, finds what the lookup, one component at a time, would find: the kernel takes each
// directory on the way by that name and follows links there as the lookup does. Not where a held
// name may stand for another entry, nor for a device as the last component, nor for a name whose
// lower case is no name (it holds a "?"); false then, or when the path is not there so, and the
// lookup goes step by step.
bool ExactPathExists(const HostPath& root, const Components& components, Resolved& result) {
  if (components.count == 0 || components.text.TooLong()) return false;
  const std::string_view all = components.text.View();
  const std::size_t last_start = all.rfind('/') + 1;  // npos + 1 is 0
  if (components.count > components.host_count &&
      DeviceOf(all.substr(last_start)) != Device::kNone) {
    return false;
  }
  const std::string_view held_dir = ReadHeldName().dir;
  HostPath host(root.View());
  std::size_t at = 0;
  for (std::size_t n = 0; n < components.count; ++n) {
    if (!held_dir.empty() && host.View() == held_dir) return false;
    std::size_t end = all.find('/', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view text = all.substr(at, end - at);
    at = end + 1;
    if (n < components.host_count) {
      host.AppendComponent(text);
      continue;
    }
    const std::string upper = dos_names::UpperDos(text);
    if (!dos_names::IsShortName(upper) || upper.back() == '.') {
      host.AppendComponent(text);  // a longer name is tried as it is first
      continue;
    }
    const std::string lower = dos_names::LowerHostName(upper);
    if (lower.find('?') != std::string::npos) return false;
    host.AppendComponent(lower);
  }
  struct stat info;
  if (host.TooLong() || lstat(host.CStr(), &info) != 0) return false;
  result.error = kOk;
  result.host.Assign(host.View());
  result.entry_known = true;
  result.entry = info;
  return true;
}

}  // namespace

void HostPath::Assign(std::string_view text) {
  length_ = 0;
  bytes_[0] = '\0';
  too_long_ = false;
  Append(text);
}

void HostPath::Append(std::string_view text) {
  std::size_t n = text.size();
  if (n > kMax - length_) {
    n = kMax - length_;
    too_long_ = true;
  }
  text.copy(bytes_.data() + length_, n);
  length_ += n;
  bytes_[length_] = '\0';
}

void HostPath::AppendComponent(std::string_view name) {
  if (length_ == 0 || bytes_[length_ - 1] != '/') Append("/");
  Append(name);
}

void HostPath::Truncate(std::size_t length) {
  if (length >= length_) return;
  length_ = length;
  bytes_[length_] = '\0';
}

std::string DriveRoot(char letter) {
  HostPath root;
  DriveRootInto(letter, root);
  return std::string(root.View());
}

Device DeviceOf(std::string_view name) {
  constexpr std::size_t kLongestDeviceName = 4;
  const std::string_view given = name.substr(0, name.find('.'));
  if (given.size() > kLongestDeviceName) return Device::kNone;
  char upper[kLongestDeviceName] = {};
  for (std::size_t i = 0; i < given.size(); ++i) upper[i] = ascii::Upper(given[i]);
  const std::string_view base(upper, given.size());
  if (base == "NUL") return Device::kNul;
  if (base == "CON") return Device::kCon;
  if (base == "PRN" || base == "AUX") return Device::kOther;
  if (base.size() == 4 && (base.substr(0, 3) == "COM" || base.substr(0, 3) == "LPT") &&
      base[3] >= '1' && base[3] <= '9') {
    return Device::kOther;
  }
  return Device::kNone;
}

bool ReadHostDirectory(const char* host_dir, std::vector<std::string>& names) {
  names.clear();
  return ScanHostDirectory(host_dir, [&names](std::string_view name) {
    names.emplace_back(name);
    return true;
  });
}

void CaptureStartDirectory() {
  WorkingDirectory(state.start_dir);
  state.start_dir_taken = true;
}

bool StatFollowed(const Resolved& resolved, struct stat& info) {
  if (resolved.entry_known && !S_ISLNK(resolved.entry.st_mode)) {
    info = resolved.entry;
    return true;
  }
  return stat(resolved.host.CStr(), &info) == 0;
}

namespace {

// A last component that is not in the host folder `host`: the name to create it by, as DOS
// passed it, in UTF-8 (kFileNotFound), or `result` as it stands where that is too long.
Resolved Missing(HostPath& host, std::string_view text, Resolved& result) {
  host.AppendComponent(dos_names::ToHostName(WithoutTrailingDots(text)));
  if (host.TooLong()) return result;
  result.error = kFileNotFound;
  result.host.Assign(host.View());
  return result;
}

// The whole lookup, component by component, as the comment on Resolve says it.
Resolved ResolveStepwise(std::string_view dos_path) {
  Resolved result;
  result.error = kPathNotFound;
  if (dos_path.empty()) return result;

  char drive = 0;
  std::string_view rest = dos_path;
  if (rest.size() >= 2 && rest[1] == ':') {
    const char letter = ascii::Upper(rest[0]);
    if (letter < 'A' || letter > 'Z') return result;
    drive = letter;
    rest.remove_prefix(2);
  }
  const bool rooted = !rest.empty() && IsSeparator(rest.front());

  // A device name alone (">NUL") is in the current directory, and with Z: the host's root
  // some drive always holds that: no drive roots need resolving.
  if (drive == 0 && !rooted && std::getenv("DOSDRIVE_Z") == nullptr &&
      rest.find_first_of("\\/") == std::string_view::npos && IsUsableComponent(rest) &&
      rest != "." && rest != "..") {
    const Device device = DeviceOf(rest);
    HostPath working_directory;
    if (device != Device::kNone) WorkingDirectory(working_directory);
    if (!working_directory.Empty()) {
      result.error = kOk;
      result.device = device;
      return result;
    }
  }

  DriveMatch current;
  bool have_current = false;
  if (drive == 0 || !rooted) {
    HostPath working_directory;
    WorkingDirectory(working_directory);
    have_current = DriveHolding(working_directory, current);
  }
  if (drive == 0) {
    if (!have_current) return result;
    drive = current.letter;
  }
  HostPath root;
  Components components;
  if (!rooted && have_current && drive == current.letter) {
    root.Assign(current.root.View());
    PushHostComponents(components, current.rest.View());
  } else {
    DriveRootInto(drive, root);
  }
  if (root.Empty()) return result;

  // "." and ".." are taken by text, before any lookup, and ".." stops at the root.
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = i;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::string_view text = rest.substr(i, end - i);
    i = end + 1;
    if (text.empty() || text == ".") continue;
    if (!IsUsableComponent(text)) return result;
    if (text == "..") {
      Pop(components);
      continue;
    }
    Push(components, text, false);
  }
  if (components.text.TooLong()) return result;
  // The root is known to be a directory once an entry in it is found; only a path without
  // one, or a first lookup that fails, asks the host about the root itself.
  if (components.count == 0 && !IsHostDirectory(root)) return result;
  if (ExactPathExists(root, components, result)) return result;

  HostPath host(root.View());
  const std::string_view all = components.text.View();
  std::size_t at = 0;
  Text255 found;
  struct stat info {};
  bool known = false;
  for (std::size_t n = 0; n < components.count; ++n) {
    std::size_t end = all.find('/', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view text = all.substr(at, end - at);
    at = end + 1;
    const bool last = n + 1 == components.count;
    if (last && n >= components.host_count) {
      const Device device = DeviceOf(text);
      if (device != Device::kNone) {
        if (n == 0 && !IsHostDirectory(root)) return result;
        result.error = kOk;
        result.device = device;
        return result;
      }
    }
    if (!MatchEntry(host, text, found, info, known)) {
      if (!last || (n == 0 && !IsHostDirectory(root))) return result;
      return Missing(host, text, result);
    }
    host.AppendComponent(found.View());
    const bool is_directory = known && S_ISDIR(info.st_mode);
    if (host.TooLong() || (!last && !is_directory && !IsHostDirectory(host))) return result;
  }
  result.error = kOk;
  result.entry_known = known && components.count > 0;
  if (result.entry_known) result.entry = info;
  result.host.Assign(host.View());
  result.drive_root = components.count == 0;
  return result;
}

// ---- Kept paths ----------------------------------------------------------------------
//
// What a kept path found: its host path and the entry's device, inode and kind, from which
// one lstat tells whether the name still leads there. A kept path's folder is kept too, so
// that a file that comes and goes (the banner file, a log not yet made) is looked for in
// that folder alone.

constexpr std::size_t kKeptMax = 16;
// Small, with the host paths in one pool: a program starts once per archive, and every
// page it touches counts.
constexpr std::size_t kKeptHostBytes = 16384;
// The variable's value: entries of "device,inode,mode,key length,host length," then the key
// and the host path. The mode is the entry's kind (its S_IFMT bits), plus kTrustedMark when
// the run judged it a trusted program. The value takes room for the whole pool of host paths
// and the five numbers and the key of each entry.
constexpr unsigned long long kTrustedMark = 1;   // below S_IFMT: no kind has it
constexpr std::size_t kKeptNumbersMax = 5 * 21;  // up to 20 digits and a comma each
constexpr std::size_t kKeptEntryMax = sizeof(child_variables::kKeptPaths) + kPidMax + 2 +
                                      kKeptHostBytes + kKeptMax * (kKeptNumbersMax + Text79::kMax);

struct KeptPath {
  Text79 key;  // "X:" and "\\NAME" for each component, ASCII letters in upper case
  bool found = false;
  std::size_t host_at = 0;  // the host path in the pool, followed by a NUL
  std::size_t host_length = 0;
  std::size_t root_length = 0;  // the drive's host root is the start of the host path
  dev_t device = 0;
  ino_t inode = 0;
  mode_t kind = 0;
  bool trusted = false;  // judged a trusted program while it leads to this entry
};

// The paths and the start of the pool share a page or two.
struct KeptState {
  std::size_t count = 0;
  std::size_t hosts_used = 0;
  bool inherited_taken = false;
  bool in_environment = false;
  std::array<KeptPath, kKeptMax> paths{};
  std::array<char, kKeptHostBytes> hosts{};
  std::array<char, kKeptEntryMax> entry{};  // putenv keeps this very buffer
};
KeptState kept = {};

std::string_view HostOf(const KeptPath& path) {
  return std::string_view(kept.hosts.data() + path.host_at, path.host_length);
}

// Puts the host path in the pool, where it was unless it has changed; false when it is full.
bool StoreHost(KeptPath& path, std::string_view host) {
  if (path.host_length == host.size() && HostOf(path) == host) return true;
  if (host.size() + 1 > kept.hosts.size() - kept.hosts_used) return false;
  path.host_at = kept.hosts_used;
  path.host_length = host.size();
  char* at = std::copy(host.begin(), host.end(), kept.hosts.data() + kept.hosts_used);
  *at = '\0';
  kept.hosts_used += host.size() + 1;
  return true;
}

// The key of a whole path from a drive's root; false for any other path.
bool KeyOf(std::string_view dos_path, Text79& key) {
  if (dos_path.size() < 3 || dos_path.size() > Text79::kMax || dos_path[1] != ':' ||
      !IsSeparator(dos_path[2])) {
    return false;
  }
  const char letter = ascii::Upper(dos_path[0]);
  if (letter < 'A' || letter > 'Z') return false;
  key.Clear();
  key.Append(letter);
  key.Append(':');
  std::size_t i = 2;
  while (i < dos_path.size()) {
    std::size_t end = i;
    while (end < dos_path.size() && !IsSeparator(dos_path[end])) ++end;
    const std::string_view text = dos_path.substr(i, end - i);
    i = end + 1;
    if (text.empty()) continue;
    if (text == "." || text == ".." || !IsUsableComponent(text)) return false;
    key.Append('\\');
    for (char c : text) key.Append(ascii::Upper(c));
  }
  return key.Length() > 2;
}

std::string_view ParentKey(std::string_view key) { return key.substr(0, key.rfind('\\')); }

// The last component of a DOS path as it was given, without separators after it.
std::string_view LastComponent(std::string_view dos_path) {
  while (!dos_path.empty() && IsSeparator(dos_path.back())) dos_path.remove_suffix(1);
  const std::size_t split = dos_path.find_last_of("\\/");
  return split == std::string_view::npos ? dos_path : dos_path.substr(split + 1);
}

std::string_view WithoutLastComponent(std::string_view dos_path) {
  while (!dos_path.empty() && IsSeparator(dos_path.back())) dos_path.remove_suffix(1);
  const std::size_t split = dos_path.find_last_of("\\/");
  return split == std::string_view::npos ? std::string_view() : dos_path.substr(0, split + 1);
}

KeptPath* FindKept(std::string_view key) {
  for (std::size_t i = 0; i < kept.count; ++i) {
    if (kept.paths[i].key.View() == key) return &kept.paths[i];
  }
  return nullptr;
}

KeptPath* AddKept(std::string_view key) {
  if (KeptPath* existing = FindKept(key)) return existing;
  if (kept.count == kKeptMax) return nullptr;
  KeptPath& path = kept.paths[kept.count++];
  path.key.Assign(key);
  path.found = false;
  path.host_length = 0;
  return &path;
}

// True when the entry was found under the drive root the drive has now.
bool SameRoot(const KeptPath& path) {
  HostPath root;
  DriveRootInto(path.key.View()[0], root);
  return !root.Empty() && path.root_length == root.View().size() &&
         HostOf(path).substr(0, path.root_length) == root.View();
}

void Remember(KeptPath& path, std::string_view host, const struct stat& entry) {
  path.trusted = false;
  HostPath root;
  DriveRootInto(path.key.View()[0], root);
  path.found = !root.Empty() && host.substr(0, root.View().size()) == root.View() &&
               host.size() <= HostPath::kMax && StoreHost(path, host);
  if (!path.found) return;
  path.root_length = root.View().size();
  path.device = entry.st_dev;
  path.inode = entry.st_ino;
  path.kind = entry.st_mode & S_IFMT;
}

void RememberResolved(KeptPath& path, const Resolved& resolved) {
  path.found = false;
  path.trusted = false;
  if (resolved.error != kOk || resolved.device != Device::kNone || resolved.drive_root) return;
  struct stat entry {};
  if (resolved.entry_known) {
    entry = resolved.entry;
  } else if (lstat(resolved.host.CStr(), &entry) != 0) {
    return;
  }
  Remember(path, resolved.host.View(), entry);
}

// Below a folder that the held name is in, the held entry may stand for another than the
// one the name led to before.
bool BelowHeldFolder(std::string_view host, std::string_view held_dir) {
  if (held_dir.empty() || host.size() <= held_dir.size()) return false;
  return host.substr(0, held_dir.size()) == held_dir &&
         (held_dir == "/" || host[held_dir.size()] == '/');
}

// The last component of a path, looked up in the host folder its folder led to, as the
// stepwise lookup takes it.
Resolved ResolveLast(const HostPath& folder, std::string_view text) {
  Resolved result;
  result.error = kPathNotFound;
  if (!IsUsableComponent(text)) return result;
  const Device device = DeviceOf(text);
  if (device != Device::kNone) {
    result.error = kOk;
    result.device = device;
    return result;
  }
  Text255 found;
  struct stat info {};
  bool known = false;
  HostPath host(folder.View());
  if (!MatchEntry(folder, text, found, info, known)) return Missing(host, text, result);
  host.AppendComponent(found.View());
  if (host.TooLong()) return result;
  result.error = kOk;
  result.entry_known = known;
  if (known) result.entry = info;
  result.host.Assign(host.View());
  return result;
}

Resolved ResolveKept(KeptPath& path, std::string_view dos_path);

// A path whose folder is kept: the folder by its kept lookup, then the last component.
Resolved ResolveBelow(KeptPath& folder, std::string_view dos_path) {
  const std::string_view last = LastComponent(dos_path);
  const HeldName held = ReadHeldName();
  // The held entry is what the name stands for in its folder, whatever the folder's name
  // leads to by now: its own lstat is the one call.
  if (folder.found && !held.dir.empty() && held.dir == HostOf(folder) && SameRoot(folder) &&
      dos_names::UpperDos(held.shown) == dos_names::UpperDos(last)) {
    return ResolveLast(HostPath(HostOf(folder)), last);
  }
  const Resolved parent = ResolveKept(folder, WithoutLastComponent(dos_path));
  struct stat info {};
  if (parent.error != kOk || parent.device != Device::kNone || !StatFollowed(parent, info) ||
      !S_ISDIR(info.st_mode)) {
    Resolved missing;
    missing.error = kPathNotFound;
    return missing;
  }
  return ResolveLast(parent.host, last);
}

Resolved ResolveKept(KeptPath& path, std::string_view dos_path) {
  if (path.found && SameRoot(path) && !BelowHeldFolder(HostOf(path), ReadHeldName().dir)) {
    struct stat entry {};
    if (lstat(kept.hosts.data() + path.host_at, &entry) == 0 && entry.st_dev == path.device &&
        entry.st_ino == path.inode && (entry.st_mode & S_IFMT) == path.kind) {
      Resolved result;
      result.error = kOk;
      result.host.Assign(HostOf(path));
      result.entry_known = true;
      result.entry = entry;
      // The lstat also shows whether the program itself may still be written only by its
      // owner, this user or root: else another may have changed it in place since.
      result.judged_trusted = path.trusted && (entry.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                              (entry.st_uid == 0 || entry.st_uid == geteuid());
      return result;
    }
  }
  KeptPath* folder = FindKept(ParentKey(path.key.View()));
  const Resolved result = folder != nullptr && folder != &path ? ResolveBelow(*folder, dos_path)
                                                               : ResolveStepwise(dos_path);
  RememberResolved(path, result);
  return result;
}

bool ReadNumber(std::string_view& text, unsigned long long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data() + text.size() || *end != ',') return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

// What the run that started this program found, when it was that run (see PassKept).
void TakeInherited() {
  if (kept.inherited_taken) return;
  kept.inherited_taken = true;
  std::string_view text = child_variables::OwnValue(child_variables::kKeptPaths);
  while (!text.empty()) {
    unsigned long long device = 0, inode = 0, mode = 0, key_length = 0, host_length = 0;
    if (!ReadNumber(text, device) || !ReadNumber(text, inode) || !ReadNumber(text, mode) ||
        !ReadNumber(text, key_length) || !ReadNumber(text, host_length) ||
        key_length + host_length > text.size()) {
      return;
    }
    const std::string_view key = text.substr(0, key_length);
    const std::string_view host = text.substr(key_length, host_length);
    text.remove_prefix(key_length + host_length);
    Text79 checked;
    if (!KeyOf(key, checked) || checked.View() != key || host.empty() || host[0] != '/') continue;
    KeptPath* path = AddKept(key);
    if (path == nullptr) return;
    struct stat entry {};
    entry.st_dev = static_cast<dev_t>(device);
    entry.st_ino = static_cast<ino_t>(inode);
    entry.st_mode = static_cast<mode_t>(mode & S_IFMT);
    Remember(*path, host, entry);
    path->trusted = path->found && (mode & kTrustedMark) != 0;
  }
}

}  // namespace

Resolved Resolve(std::string_view dos_path) {
  TakeInherited();
  Text79 key;
  if (kept.count > 0 && KeyOf(dos_path, key)) {
    if (KeptPath* path = FindKept(key.View())) return ResolveKept(*path, dos_path);
    if (DeviceOf(LastComponent(dos_path)) == Device::kNone) {
      if (KeptPath* folder = FindKept(ParentKey(key.View())))
        return ResolveBelow(*folder, dos_path);
    }
  }
  return ResolveStepwise(dos_path);
}

void Keep(std::string_view dos_path) {
  TakeInherited();
  Text79 key;
  if (!KeyOf(dos_path, key) || DeviceOf(LastComponent(dos_path)) != Device::kNone) return;
  const std::string_view folder = ParentKey(key.View());
  if (folder.size() > 2) AddKept(folder);
  if (KeptPath* path = AddKept(key.View()); path != nullptr && !path->found) {
    ResolveKept(*path, dos_path);
  }
}

void KeepFound(std::string_view dos_path, std::string_view host, const struct stat& entry) {
  Text79 key;
  if (!KeyOf(dos_path, key)) return;
  if (KeptPath* path = FindKept(key.View())) Remember(*path, host, entry);
}

void MarkTrusted(std::string_view dos_path, const struct stat& judged) {
  Text79 key;
  if (!KeyOf(dos_path, key)) return;
  KeptPath* path = FindKept(key.View());
  if (path == nullptr || !path->found) return;
  path->trusted = path->kind != S_IFLNK && path->kind == (judged.st_mode & S_IFMT) &&
                  path->device == judged.st_dev && path->inode == judged.st_ino;
}

void ForgetKept() {
  kept.count = 0;
  kept.hosts_used = 0;
  kept.inherited_taken = false;
}

void PassKept() {
  if (kept.count == 0 && !kept.in_environment) return;
  char* at = kept.entry.data();
  char* const end = kept.entry.data() + kept.entry.size() - 1;
  const auto put = [&](std::string_view text) {
    if (text.size() > static_cast<std::size_t>(end - at)) return false;
    at = std::copy(text.begin(), text.end(), at);
    return true;
  };
  const auto put_number = [&](unsigned long long value, char after) {
    char digits[24] = {};
    char* digits_end = std::to_chars(digits, digits + sizeof(digits) - 1, value).ptr;
    *digits_end++ = after;
    return put(std::string_view(digits, static_cast<std::size_t>(digits_end - digits)));
  };
  put(child_variables::kKeptPaths);
  put("=");
  put_number(static_cast<unsigned long long>(child_variables::ProcessId()), ':');
  for (std::size_t i = 0; i < kept.count; ++i) {
    const KeptPath& path = kept.paths[i];
    if (!path.found) continue;
    char* const start = at;
    // An entry that does not fit whole is left out.
    if (!put_number(path.device, ',') || !put_number(path.inode, ',') ||
        !put_number(path.kind | (path.trusted ? kTrustedMark : 0), ',') ||
        !put_number(path.key.Length(), ',') || !put_number(path.host_length, ',') ||
        !put(path.key.View()) || !put(HostOf(path))) {
      at = start;
    }
  }
  *at = '\0';
  if (!kept.in_environment) kept.in_environment = putenv(kept.entry.data()) == 0;
}

std::string ShortNameOf(std::string_view host_path) {
  std::string_view trimmed = host_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string_view last = trimmed.substr(trimmed.rfind('/') + 1);
  const std::string own = dos_names::OwnShortName(last);
  // The lower-case form of its own name keeps that name whatever else its directory holds.
  if (!own.empty() && last == dos_names::LowerHostName(own)) return own;
  HostPath path;
  NormalizeHost(host_path, path);
  const std::string_view normalized = path.View();
  const std::size_t slash = normalized.rfind('/');
  const std::string name(normalized.substr(slash + 1));
  const std::string dir = slash == 0 ? std::string("/") : std::string(normalized.substr(0, slash));
  std::vector<std::string> names;
  if (!name.empty() && ReadHostDirectory(dir.c_str(), names)) {
    const std::vector<std::string> shown = dos_names::ShortNames(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name && !shown[i].empty()) return shown[i];
    }
  }
  return own.empty() ? ascii::Upper(name) : own;
}

void HoldName(std::string_view host_dir, std::string_view shown, std::string_view host_name) {
  if (shown.empty()) {
    if (state.held_in_environment) unsetenv(kHeldNameVariable);
    state.held_in_environment = false;
    return;
  }
  const bool needs_slash = host_dir.empty() || host_dir.back() != '/';
  char pid[kPidMax] = {};
  const auto pid_end = std::to_chars(pid, pid + sizeof(pid), child_variables::ProcessId()).ptr;
  const std::string_view parts[] = {kHeldNameVariable,
                                    "=",
                                    std::string_view(pid, static_cast<std::size_t>(pid_end - pid)),
                                    ":",
                                    shown,
                                    ":",
                                    host_dir,
                                    needs_slash ? "/" : "",
                                    host_name};
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  if (length + 1 > state.held_entry.size()) {
    HoldName({}, {}, {});  // a name too long to hold is not held
    return;
  }
  char* at = state.held_entry.data();
  for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
  *at = '\0';
  if (!state.held_in_environment) state.held_in_environment = putenv(state.held_entry.data()) == 0;
}

std::string DosPathOf(std::string_view host_path) {
  if (host_path.empty()) return std::string();
  HostPath absolute;
  if (host_path[0] != '/') {
    WorkingDirectory(absolute);
    if (absolute.Empty()) return std::string();
    absolute.AppendComponent(host_path);
  } else {
    absolute.Assign(host_path);
  }
  DriveMatch match;
  if (!DriveHolding(absolute, match)) return std::string();
  std::string dos_path{match.letter, ':'};
  const std::string_view rest = match.rest.View();
  HostPath host(match.root.View());
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    if (end > i) {
      host.AppendComponent(rest.substr(i, end - i));
      dos_path += '\\';
      dos_path += ShortNameOf(host.View());
    }
    i = end + 1;
  }
  if (dos_path.size() == 2) dos_path += '\\';
  return dos_path;
}

}  // namespace platform::dos_path
