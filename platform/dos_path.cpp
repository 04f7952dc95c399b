#include "platform/dos_path.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/dos_names.h"

namespace platform::dos_path {
namespace {

constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;

std::string HostWorkingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

struct PathState {
  // A relative drive directory counts from here, however the program moves later.
  std::string start_dir;
};
PathState state = {HostWorkingDirectory()};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string JoinHost(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Repeated and trailing slashes and "." components go; ".." stays, since a symlink
// before it decides where it leads.
std::string NormalizeHost(std::string_view path) {
  std::string out;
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
      out += '/';
      out += part;
    }
    i = end;
  }
  return out.empty() ? std::string("/") : out;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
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
  std::string root;  // the drive's root as configured
  std::string rest;  // the path below it, "/"-separated, no leading slash
};

// The drive whose root is the longest prefix of an absolute host path; both are compared
// with symlinks resolved, so a drive configured through a link still holds its files.
// On a tie the earlier letter wins.
bool DriveHolding(const std::string& host_path, DriveMatch& match) {
  if (host_path.empty()) return false;  // a working directory that is gone
  std::string real_path = RealPath(host_path);
  if (real_path.empty()) real_path = NormalizeHost(host_path);
  std::size_t best_length = 0;
  bool found = false;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string root = DriveRoot(letter);
    if (root.empty()) continue;
    std::string real_root = RealPath(root);
    if (real_root.empty()) continue;
    std::string_view rest;
    if (!BelowRoot(real_root, real_path, rest)) continue;
    if (found && real_root.size() <= best_length) continue;
    found = true;
    best_length = real_root.size();
    match.letter = letter;
    match.root = root;
    match.rest = std::string(rest);
  }
  return found;
}

struct Component {
  std::string text;
  bool is_host = false;  // a host name already (from the working directory), not a DOS name
};

void AppendHostComponents(std::string_view rest, std::vector<Component>& components) {
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    if (end > i) components.push_back({std::string(rest.substr(i, end - i)), true});
    i = end + 1;
  }
}

// A NUL would cut the host path short; wildcards and a second ":" make no DOS name.
bool IsUsableComponent(std::string_view text) {
  return text.find_first_of(std::string_view("*?:\0", 4)) == std::string_view::npos;
}

std::string WithoutTrailingDots(std::string_view name) {
  std::size_t end = name.find_last_not_of('.');
  return end == std::string_view::npos ? std::string(name) : std::string(name.substr(0, end + 1));
}

// The smallest name in byte order among those accepted, so that the host's listing
// order never decides between names that differ only in case.
template <typename Accept>
std::string SmallestMatching(const std::vector<std::string>& names, Accept accept) {
  const std::string* best = nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (accept(i) && (best == nullptr || names[i] < *best)) best = &names[i];
  }
  return best ? *best : std::string();
}

// The host entry of `dir` that a DOS name stands for: the exact name, else one that
// differs only in case, else the entry whose alias it is. Empty when there is none.
std::string MatchEntry(const std::string& dir, std::string_view name) {
  struct stat info;
  if (lstat(JoinHost(dir, name).c_str(), &info) == 0) return std::string(name);
  std::vector<std::string> names;
  if (!ReadHostDirectory(dir, names)) return std::string();
  std::string upper = dos_names::UpperAscii(name);
  std::string found = SmallestMatching(
      names, [&](std::size_t i) { return dos_names::UpperAscii(names[i]) == upper; });
  if (found.empty() && upper.find('~') != std::string::npos) {
    std::vector<std::string> shown = dos_names::ShortNames(names);
    found = SmallestMatching(names, [&](std::size_t i) { return shown[i] == upper; });
  }
  if (found.empty() && !name.empty() && name.back() == '.') {
    // DOS reads "FILE_ID." as "FILE_ID": a trailing dot is an empty extension.
    std::string bare = WithoutTrailingDots(name);
    if (bare.size() < name.size()) found = MatchEntry(dir, bare);
  }
  return found;
}

bool IsHostDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string DriveRoot(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::string();
  char variable[] = "DOSDRIVE_?";
  variable[sizeof(variable) - 2] = letter;
  const char* value = std::getenv(variable);
  if (value == nullptr) return letter == 'Z' ? std::string("/") : std::string();
  if (*value == '\0') return std::string();
  if (value[0] == '/') return NormalizeHost(value);
  return NormalizeHost(JoinHost(state.start_dir, value));
}

Device DeviceOf(std::string_view name) {
  std::string base = dos_names::UpperAscii(name.substr(0, name.find('.')));
  if (base == "NUL") return Device::kNul;
  if (base == "CON") return Device::kCon;
  if (base == "PRN" || base == "AUX") return Device::kOther;
  if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
      base[3] >= '1' && base[3] <= '9') {
    return Device::kOther;
  }
  return Device::kNone;
}

bool ReadHostDirectory(const std::string& host_dir, std::vector<std::string>& names) {
  names.clear();
  struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(opendir(host_dir.c_str()));
  if (!dir) return false;
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return errno == 0;
}

Resolved Resolve(std::string_view dos_path) {
  Resolved result;
  result.error = kPathNotFound;
  if (dos_path.empty()) return result;

  char drive = 0;
  std::string_view rest = dos_path;
  if (rest.size() >= 2 && rest[1] == ':') {
    char letter = rest[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return result;
    drive = letter;
    rest.remove_prefix(2);
  }
  bool rooted = !rest.empty() && IsSeparator(rest.front());

  DriveMatch current;
  bool have_current = (drive == 0 || !rooted) && DriveHolding(HostWorkingDirectory(), current);
  if (drive == 0) {
    if (!have_current) return result;
    drive = current.letter;
  }
  std::string root;
  std::vector<Component> components;
  if (!rooted && have_current && drive == current.letter) {
    root = current.root;
    AppendHostComponents(current.rest, components);
  } else {
    root = DriveRoot(drive);
  }
  if (root.empty()) return result;

  // "." and ".." are taken by text, before any lookup, and ".." stops at the root.
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = i;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    std::string_view text = rest.substr(i, end - i);
    i = end + 1;
    if (text.empty() || text == ".") continue;
    if (!IsUsableComponent(text)) return result;
    if (text == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back({std::string(text), false});
  }

  if (!IsHostDirectory(root)) return result;
  std::string host = root;
  for (std::size_t n = 0; n < components.size(); ++n) {
    const Component& component = components[n];
    bool last = n + 1 == components.size();
    if (last && !component.is_host) {
      Device device = DeviceOf(component.text);
      if (device != Device::kNone) {
        result.error = 0;
        result.device = device;
        return result;
      }
    }
    std::string found = MatchEntry(host, component.text);
    if (found.empty()) {
      if (!last) return result;
      result.error = kFileNotFound;
      result.host = JoinHost(host, WithoutTrailingDots(component.text));
      return result;
    }
    host = JoinHost(host, found);
    if (!last && !IsHostDirectory(host)) return result;
  }
  result.error = 0;
  result.host = host;
  result.drive_root = components.empty();
  return result;
}

std::string ShortNameOf(std::string_view host_path) {
  std::string path = NormalizeHost(host_path);
  std::size_t slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  std::vector<std::string> names;
  if (!name.empty() && ReadHostDirectory(dir, names)) {
    std::vector<std::string> shown = dos_names::ShortNames(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return shown[i];
    }
  }
  return dos_names::UpperAscii(name);
}

std::string DosPathOf(std::string_view host_path) {
  if (host_path.empty()) return std::string();
  std::string absolute(host_path);
  if (absolute[0] != '/') {
    std::string cwd = HostWorkingDirectory();
    if (cwd.empty()) return std::string();
    absolute = JoinHost(cwd, absolute);
  }
  DriveMatch match;
  if (!DriveHolding(absolute, match)) return std::string();
  std::string dos_path{match.letter, ':'};
  std::vector<Component> components;
  AppendHostComponents(match.rest, components);
  if (components.empty()) return dos_path + "\\";
  std::string host = match.root;
  for (const Component& component : components) {
    host = JoinHost(host, component.text);
    dos_path += '\\';
    dos_path += ShortNameOf(host);
  }
  return dos_path;
}

}  // namespace platform::dos_path
