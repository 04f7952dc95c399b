#include "node/wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/config.h"
#include "node/settings.h"
#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/fd.h"
#include "platform/holder.h"
#include "platform/platform.h"
#include "platform/trust.h"

extern char** environ;

namespace node {
namespace {

namespace dos_path = platform::dos_path;

constexpr std::string_view kVersion = KELVO_VERSION;
constexpr int kUsageExit = 2;
constexpr int kSignalBase = 128;        // a run ended by signal N gives 128 + N, as a shell says it
constexpr int kStatusFd = 8;            // where KELVO writes its status line (KELVO_STATUS_FD)
constexpr int kLockFd = 9;              // the node's lock, which KELVO and its children keep open
constexpr unsigned kLockPatienceS = 3;  // a wait this long for the node's lock is said
constexpr std::size_t kStatusMax = 256;
constexpr std::size_t kNodeMax = 8;
constexpr mode_t kBannerFolderMode = 0700;
// The folders on the way to the banner folder are writable by their owner alone, whatever
// the umask: a group-writable one would make KELVO refuse the banner folder as unsafe.
constexpr mode_t kWayUmask = 022;
constexpr mode_t kWayMode = 0777;
constexpr mode_t kNewFileMode = 0666;

constexpr std::string_view kUsage =
    "Usage: kelvo-node [--no-wait] [--kelvo-status] NODE [/HIGH]\n"
    "       kelvo-node --check NODE\n"
    "       kelvo-node --help | --version\n";
constexpr std::string_view kHelp =
    "\n"
    "Runs the board's KELVO for NODE with the board's DOS environment, read from\n"
    "/etc/kelvo/board.env (or the file KELVO_BOARD_ENV names), a banner folder of the\n"
    "node's own (KELVO_BANNER_ROOT\\NODE, made when missing), and a lock of the node, so\n"
    "that two runs of one node never overlap. Exits 0 when every archive of the node was\n"
    "stamped, 1 with the cause on standard error when the run did not do its work, and 2\n"
    "on a usage error.\n"
    "\n"
    "  --no-wait       when a run of the node is under way, skip this one (for a run by the "
    "clock)\n"
    "  --kelvo-status  exit with KELVO's own exit code, as the board's batch files expect;\n"
    "                  the causes are still written on standard error\n"
    "  --check         run \"kelvo --check NODE\" in the same environment instead; changes "
    "nothing\n"
    "  /HIGH           passed on to KELVO\n"
    "\n"
    "See kelvo-node(1).\n";
constexpr std::string_view kEnvHelp =
    "copy the example board.env there and edit it (see kelvo-node(1)), or name the file in "
    "KELVO_BOARD_ENV";

// The caller's settings that suit the console to the terminal KELVO runs in.
constexpr const char* kTerminalNames[] = {"TERM", "NO_COLOR", "TZ", "LANG", "LC_CTYPE", "LC_ALL"};

struct WrapperState {
  bool wait = true;
  bool check = false;
  bool kelvo_status = false;
  std::string node;
  std::vector<std::string> high;  // "/HIGH", passed on
  std::string env_file;           // as given
  node::Settings settings;
  std::string runner;  // this user's name, looked up when a message needs it
  std::vector<std::pair<std::string, std::string>> run_env;  // KELVO's environment
  std::vector<std::string> env_entries;                      // the same as NAME=value
  std::vector<char*> envp;
};
WrapperState wrapper = {};

void Say(std::string_view text) {
  // Host text: paths and settings as the host writes them.
  std::string line = "kelvo-node: ";
  line.append(text);
  platform::ReportHostLine(line);
}

[[noreturn]] void Fail(std::string_view text) {
  Say(text);
  std::exit(1);
}

[[noreturn]] void UsageError(std::string_view text) {
  Say(text);
  platform::WriteError(kUsage);
  std::exit(kUsageExit);
}

const std::string& Runner() {
  if (wrapper.runner.empty()) wrapper.runner = platform::UserNameOf(geteuid());
  return wrapper.runner;
}

/// The user that `sudo -u` takes for an owner: the name, else "#uid".
std::string SudoUser(uid_t uid) {
  const std::string name = platform::UserNameOf(uid);
  return name.starts_with("uid ") ? "#" + std::to_string(uid) : name;
}

/// As dirname(1): the path without its last component.
std::string Dirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

bool IsFolder(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool Exists(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0;
}

uid_t OwnerOf(const std::string& path) {
  struct stat info = {};
  return stat(path.c_str(), &info) == 0 ? info.st_uid : 0;
}

std::string OwnerNameOf(const std::string& path) { return platform::UserNameOf(OwnerOf(path)); }

/// The value the settings give `name`, or nullptr.
const std::string* Board(std::string_view name) {
  const Setting* setting = Find(wrapper.settings, name);
  return setting == nullptr ? nullptr : &setting->value;
}

// ---- The command line ------------------------------------------------------------------

bool IsNodeName(std::string_view node) {
  if (node.empty() || node.size() > kNodeMax) return false;
  for (char c : node) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

bool IsHigh(std::string_view word) { return platform::ascii::SameIgnoringCase(word, "/HIGH"); }

void ParseCommandLine(int argc, char** argv) {
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view word = argv[at];
    if (word == "--help" || word == "-h") {
      platform::WriteOutput(std::string(kUsage) + std::string(kHelp));
      std::exit(0);
    }
    if (word == "--version") {
      platform::WriteOutput("kelvo-node " + std::string(kVersion) + "\n");
      std::exit(0);
    }
    if (word == "--no-wait") {
      wrapper.wait = false;
    } else if (word == "--kelvo-status") {
      wrapper.kelvo_status = true;
    } else if (word == "--check") {
      wrapper.check = true;
    } else if (word == "--") {
      ++at;
      break;
    } else if (word.starts_with("-")) {
      UsageError("unknown option '" + std::string(word) + "'");
    } else {
      break;
    }
  }
  const int left = argc - at;
  if (left < 1 || left > 2 || (left == 2 && !IsHigh(argv[at + 1]))) {
    UsageError("give one NODE, and at most /HIGH after it");
  }
  if (wrapper.check && (left != 1 || !wrapper.wait || wrapper.kelvo_status)) {
    UsageError("--check takes the NODE alone");
  }
  wrapper.node = argv[at];
  if (left == 2) wrapper.high.emplace_back(argv[at + 1]);
  // The node names a folder of its own: a DOS name, nothing that could climb out of it, and
  // no device, which DOS finds in every folder (C:\CD\NUL is the null device).
  if (!IsNodeName(wrapper.node)) {
    UsageError("the node must be 1 to 8 letters or digits, not '" + wrapper.node + "'");
  }
  if (platform::dos_path::DeviceOf(wrapper.node) != platform::dos_path::Device::kNone) {
    UsageError("the node '" + wrapper.node +
               "' is a DOS device name, which no folder may have: choose another");
  }
}

// ---- The settings file -----------------------------------------------------------------

/// Says why the settings file may not be trusted, as the steps a sysop knows: the file's
/// owner and mode, then the owner and mode of a folder on the way; the platform's own words
/// for what else its rule finds (a link of another user's, an ACL).
[[noreturn]] void FailUntrusted(const std::string& file, const std::string& why) {
  const std::string runner = Runner();
  std::array<char, PATH_MAX> real{};
  if (realpath(wrapper.env_file.c_str(), real.data()) != nullptr) {
    // The folders from the root down, each judged as the rule judges it: the first that
    // fails is the step to name.
    std::vector<std::string> folders;
    for (std::string folder = Dirname(real.data());; folder = Dirname(folder)) {
      folders.push_back(folder);
      if (folder == "/" || folder == ".") break;
    }
    struct stat info = {};
    const bool file_known = stat(real.data(), &info) == 0;
    const bool owner_trusted = info.st_uid == 0 || info.st_uid == geteuid();
    if (file_known && !owner_trusted) {
      Fail(file + " belongs to user " + platform::UserNameOf(info.st_uid) +
           ", who could make any program run as " + runner +
           ": give it to root (chown root) or to " + runner);
    }
    if (file_known && (info.st_mode & S_IWOTH) != 0) {
      Fail(file + " is writable by every user: remove that (chmod go-w)");
    }
    if (file_known && (info.st_mode & S_IWGRP) != 0) {
      Fail(file + " is writable by its group: remove that (chmod go-w)");
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      const std::string folder_why = platform::UntrustedHostPathWhy(*folder);
      if (folder_why.empty()) continue;
      struct stat folder_info = {};
      if (stat(folder->c_str(), &folder_info) != 0) break;
      if (folder_info.st_uid != 0 && folder_info.st_uid != geteuid()) {
        Fail(file + " is in the folder " + Shown(*folder) + " of user " +
             platform::UserNameOf(folder_info.st_uid) +
             ", who could put another file in its place: keep it in a folder of root's or of " +
             runner + "'s");
      }
      if ((folder_info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
          (folder_info.st_mode & S_ISVTX) == 0) {
        Fail(file + " is in the folder " + Shown(*folder) +
             ", which other users may write, so they could put another file in its place: "
             "remove that (chmod go-w " +
             Shown(*folder) + ")");
      }
      Fail(file + " could be changed by another user, who could make any program run as " + runner +
           ": " + folder_why);
    }
  }
  Fail(file + " could be changed by another user, who could make any program run as " + runner +
       ": " + why);
}

/// Reads and parses the settings file, judged as sshd judges its files: the file a symlink
/// leads to, owned by root or by the runner, written by nobody else, in folders that nobody
/// else may write.
void ReadSettings() {
  const char* named = std::getenv("KELVO_BOARD_ENV");
  wrapper.env_file = named != nullptr && *named != '\0' ? named : "/etc/kelvo/board.env";
  const std::string file = Shown(wrapper.env_file);
  const char* path = wrapper.env_file.c_str();
  struct stat info = {};
  if (stat(path, &info) != 0) {
    struct stat link = {};
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      std::array<char, PATH_MAX> target{};
      const ssize_t length = readlink(path, target.data(), target.size() - 1);
      const std::string_view to(target.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
      Fail(file + " is a symlink to " + Shown(to) + ", which is missing: " + std::string(kEnvHelp));
    }
    Fail("no board environment: " + file + " is missing: " + std::string(kEnvHelp));
  }
  if (S_ISDIR(info.st_mode))
    Fail(file + " is a folder, not a settings file: " + std::string(kEnvHelp));
  if (S_ISFIFO(info.st_mode)) {
    Fail(file + " is a FIFO (a named pipe), not a settings file: " + std::string(kEnvHelp));
  }
  if (!S_ISREG(info.st_mode)) {
    Fail(file + " is a device or socket, not a settings file: " + std::string(kEnvHelp));
  }
  platform::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) {
    Fail(file + " may not be read by user " + Runner() +
         ": give that user read access (chmod o+r, or chgrp)");
  }
  if (const std::string why = platform::UntrustedHostPathWhy(wrapper.env_file); !why.empty()) {
    FailUntrusted(file, why);
  }
  std::string text;
  if (info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = read(fd.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("cannot read " + file + ": " + std::strerror(errno));
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  wrapper.settings = ParseSettings(text);
  if (wrapper.settings.has_nul) {
    Fail(file + " holds a NUL byte, so it is no text file: write it anew as NAME=value lines");
  }
  if (wrapper.settings.bad_line != 0) {
    Fail(file + ":" + std::to_string(wrapper.settings.bad_line) +
         ": not a NAME=value line: " + Shown(wrapper.settings.bad_text));
  }
}

/// Tells the sysop about settings that do not do what they seem to: in the check with its
/// own lines, on a run's standard error.
void WarnAboutSettings() {
  for (const std::string& warning :
       SettingsWarnings(wrapper.settings, Shown(wrapper.env_file), wrapper.check)) {
    if (wrapper.check) {
      platform::WriteOutput("warning: " + warning + "\n");
    } else {
      Say("warning: " + warning);
    }
  }
}

// ---- KELVO's environment ----------------------------------------------------------------

/// The wrapper's own settings, and what KELVO passes to its children itself.
bool IsWrapperName(std::string_view name) {
  return name == "KELVO_PROGRAM" || name == "KELVO_BANNER_ROOT" || name == "KELVO_STATUS_FD" ||
         name == "KELVO_KEPT_PATHS" || name.starts_with("KELVO_HELD_") ||
         name.starts_with("KELVO_NODE_");
}

void SetRunVariable(std::string_view name, std::string_view value) {
  for (auto& [known, known_value] : wrapper.run_env) {
    if (known == name) {
      known_value = value;
      return;
    }
  }
  wrapper.run_env.emplace_back(name, value);
}

/// KELVO sees the board's environment and nothing of the host's (under dosemu2 that is the
/// emulator's host environment, whose PATH is no DOS PATH), but for the terminal's settings.
/// It is this program's own environment from here on, so that every DOS path is resolved
/// as KELVO resolves it.
void BuildRunEnvironment(std::string_view banner_dos) {
  for (const char* name : kTerminalNames) {
    if (const char* value = std::getenv(name); value != nullptr) SetRunVariable(name, value);
  }
  for (const Setting& setting : wrapper.settings.lines) {
    if (!IsWrapperName(setting.name)) SetRunVariable(setting.name, setting.value);
  }
  SetRunVariable("KELVOTMP", banner_dos);
  wrapper.env_entries.clear();
  for (const auto& [name, value] : wrapper.run_env)
    wrapper.env_entries.push_back(name + "=" + value);
  wrapper.envp.clear();
  for (std::string& entry : wrapper.env_entries) wrapper.envp.push_back(entry.data());
  wrapper.envp.push_back(nullptr);
  environ = wrapper.envp.data();
}

/// KELVO's environment with one more variable.
std::vector<char*> EnvironmentWith(std::string& entry) {
  std::vector<char*> envp(wrapper.envp.begin(), wrapper.envp.end() - 1);
  envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

// ---- DOS paths on the board's drives -----------------------------------------------------

struct HostPlace {
  std::string host;     // the host path the DOS path names, its missing part as written
  std::string nearest;  // the nearest entry on the way to it that exists
};

/// Where a DOS path is on the host, resolved as KELVO resolves it: the part that exists
/// under the names the board's emulator opens, the rest as written.
HostPlace PlaceOf(std::string_view dos) {
  std::string rest;
  std::string path(dos);
  for (;;) {
    const dos_path::Resolved resolved = dos_path::Resolve(path);
    std::string host = resolved.host.Str();
    if (resolved.error == platform::kOk && resolved.device == dos_path::Device::kNone) {
      return {host + rest, host};
    }
    if (resolved.error == platform::kFileNotFound) return {host + rest, Dirname(host)};
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut <= 2) {
      const std::string root = dos_path::DriveRoot(dos.empty() ? 'C' : dos[0]);
      std::string below(path.substr(cut == std::string::npos ? 2 : cut + 1));
      std::string whole = root;
      if (!below.empty()) whole += (whole.ends_with('/') ? "" : "/") + below;
      return {whole + rest, root};
    }
    std::string component = path.substr(cut + 1);
    path.resize(cut);
    if (!component.empty()) rest.insert(0, "/" + component);
  }
}

// ---- The board tree and the banner folder -------------------------------------------------

std::string CheckBoardTree() {
  const std::string file = Shown(wrapper.env_file);
  const std::string* drive = Board("DOSDRIVE_C");
  if (drive == nullptr || drive->empty()) {
    Fail(file + " sets no DOSDRIVE_C: set it to the host folder of the board's drive C:");
  }
  const std::string& drive_c = *drive;
  if (!IsFolder(drive_c)) {
    // A folder on the way that this user may not enter hides what stands behind it.
    std::string closed = Dirname(drive_c);
    while (closed != "/" && closed != "." &&
           (!IsFolder(closed) || access(closed.c_str(), X_OK) == 0)) {
      closed = Dirname(closed);
    }
    if ((closed != "/" && closed != ".") || access(closed.c_str(), X_OK) != 0) {
      Fail("user " + Runner() + " may not enter " + Shown(closed) +
           ", on the way to the board tree " + Shown(drive_c) +
           ": run kelvo-node as the board's user, or give " + Runner() + " access (chmod o+x " +
           Shown(closed) + ")");
    }
    Fail("DOSDRIVE_C=" + Shown(drive_c) + " (from " + file +
         ") is not a folder: correct DOSDRIVE_C");
  }
  if (access(drive_c.c_str(), X_OK) != 0) {
    Fail("user " + Runner() + " may not enter the board tree " + Shown(drive_c) +
         ": run kelvo-node as the board's user (sudo -u " + SudoUser(OwnerOf(drive_c)) +
         " kelvo-node " + wrapper.node + ")");
  }
  return drive_c;
}

/// The board's KELVO: there, and a file this user may run.
std::string CheckProgram(const std::string& drive_c) {
  const std::string file = Shown(wrapper.env_file);
  const std::string* named = Board("KELVO_PROGRAM");
  std::string program;
  if (named != nullptr && !named->empty()) {
    program = *named;
  } else {
    program = drive_c.ends_with('/') ? drive_c.substr(0, drive_c.size() - 1) : drive_c;
    program += "/KELVO/KELVO";
  }
  struct stat info = {};
  if (access(program.c_str(), X_OK) != 0 || stat(program.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    Fail("the board's KELVO, " + Shown(program) +
         ", is missing or not executable: link it to the installed kelvo, or set KELVO_PROGRAM "
         "in " +
         file);
  }
  return program;
}

/// What to do when this run is not the board's user: only the owner of the board's files
/// can stamp them (an archive's date is kept by its owner alone). A setuid dosemu2 runs its
/// unix programs as its own user, whatever the board's is; KELVO.COM and kelvo-bridge,
/// started as the board's user, work there whatever dosemu2's install does.
std::string RunAsTheBoardsUser(uid_t board_owner) {
  const std::string board = platform::UserNameOf(board_owner);
  return "a run can stamp only as the user that owns the board's files: run kelvo-node as " +
         board + " (sudo -u " + SudoUser(board_owner) + " kelvo-node " + wrapper.node +
         "); where the board starts it through dosemu2's unix command, a setuid dosemu2 runs "
         "it as " +
         Runner() +
         ": call KELVO.COM from the download batch instead, with kelvo-bridge running as " + board +
         " (see docs/dosemu2.md)";
}

/// Nobody else may change the board's KELVO, or what it runs as a script.
void RequireTrustedProgram(const std::string& program, const std::string& drive_c) {
  platform::TrustRule rule;
  rule.program = true;
  if (const std::string why = platform::UntrustedHostPathWhy(program, rule); !why.empty()) {
    // On a tree of another user's this run could not stamp the board's copies anyway: the
    // remedy is that user, not a chown of the board's files to this one.
    const uid_t board_owner = OwnerOf(drive_c);
    if (board_owner != geteuid() && board_owner != 0 && geteuid() != 0) {
      Fail("the board tree " + Shown(drive_c) + " belongs to user " + OwnerNameOf(drive_c) +
           ", and this run is user " + Runner() + "'s: " + RunAsTheBoardsUser(board_owner));
    }
    Fail("the board's KELVO, " + Shown(program) +
         ", could be changed by another user, who would then run code as " + Runner() + ": " + why);
  }
}

/// The node's banner folder as a DOS path, checked as text first.
std::string BannerDos() {
  const std::string file = Shown(wrapper.env_file);
  const std::string* named = Board("KELVO_BANNER_ROOT");
  std::string root = named != nullptr && !named->empty() ? *named : "C:\\TEMP\\KELVO";
  if (root.ends_with('\\')) root.pop_back();
  const std::string dos = root + "\\" + wrapper.node;
  const bool drive = dos.size() >= 2 && dos[1] == ':' &&
                     ((dos[0] >= 'A' && dos[0] <= 'Z') || (dos[0] >= 'a' && dos[0] <= 'z'));
  if (!drive) {
    Fail("KELVO_BANNER_ROOT must be a DOS path with a drive, not '" + dos + "': correct it in " +
         file);
  }
  const char letter = static_cast<char>(dos[0] & ~0x20);
  const std::string variable = std::string("DOSDRIVE_") + letter;
  const std::string* drive_root = Board(variable);
  if (drive_root == nullptr || drive_root->empty()) {
    Fail("KELVO_BANNER_ROOT is on drive " + std::string(1, letter) + ":, and " + file +
         " sets no " + variable + ": set it to the drive's host folder");
  }
  std::string rest = "/" + dos.substr(2) + "/";
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (rest.find("/../") != std::string::npos || rest.find("/./") != std::string::npos) {
    Fail("KELVO_BANNER_ROOT may not hold . or .. : '" + dos + "': correct it in " + file);
  }
  return dos;
}

/// Why a folder cannot be made by this user; empty when it can.
std::string WhyNotMakeable(const std::string& nearest) {
  if (!IsFolder(nearest)) return Shown(nearest) + " is a file, not a folder";
  if (access(nearest.c_str(), W_OK | X_OK) != 0) {
    return "user " + Runner() + " may not write in " + Shown(nearest);
  }
  return {};
}

/// The nearest entry on the way to a host path that exists.
std::string NearestExisting(std::string path) {
  while (!Exists(path) && path != "/" && path != "." && !path.empty()) path = Dirname(path);
  return path.empty() ? "/" : path;
}

/// A run as root would leave the log, the banner folders and the lock to root, and every
/// later run as the board's user would fail on them: the tree, the board's folder and the
/// place of the banner folders must all be root's.
void RefuseRootOnAnotherUsersTree(const std::string& drive_c, const HostPlace& banner) {
  if (geteuid() != 0) return;
  std::vector<std::string> places = {drive_c, NearestExisting(Dirname(banner.host))};
  const std::string* ra = Board("RA");
  if (ra != nullptr && ra->size() >= 2 && (*ra)[1] == ':') {
    const char letter = static_cast<char>((*ra)[0] & ~0x20);
    const std::string* root = Board(std::string("DOSDRIVE_") + letter);
    if (letter >= 'A' && letter <= 'Z' && root != nullptr && !root->empty()) {
      places.push_back(PlaceOf(*ra).nearest);
    }
  }
  for (const std::string& place : places) {
    const uid_t owner = OwnerOf(place);
    if (owner != 0) {
      const std::string name = SudoUser(owner);
      Fail("refusing to run as root: " + Shown(place) + " belongs to user " +
           platform::UserNameOf(owner) +
           ", and a run as root would leave files there that user cannot write: run it as that "
           "user (sudo -u " +
           name + " kelvo-node " + wrapper.node + ")");
    }
  }
}

/// The remedy for a banner folder this run cannot make: the board's user makes it, unless
/// this run is not that user, which could not stamp the archives either.
std::string MakeItRemedy(const std::string& drive_c, const std::string& file) {
  const uid_t board_owner = OwnerOf(drive_c);
  if (board_owner != geteuid() && geteuid() != 0) return RunAsTheBoardsUser(board_owner);
  return "make it (mkdir -m 0700) as the board's user, or set KELVO_BANNER_ROOT in " + file;
}

/// A folder of another user's would let that user put a banner of theirs in the way.
void RequireOwnBannerFolder(const std::string& folder, const std::string& drive_c) {
  const uid_t owner = OwnerOf(folder);
  if (owner == geteuid()) return;
  if (owner == OwnerOf(drive_c)) {
    Fail("the banner folder " + Shown(folder) + " belongs to user " + OwnerNameOf(folder) +
         ", the owner of the board tree, and this run is user " + Runner() +
         "'s: " + RunAsTheBoardsUser(owner));
  }
  Fail("the banner folder " + Shown(folder) + " belongs to " + OwnerNameOf(folder) + ", not to " +
       Runner() + ": remove it, and this wrapper makes it anew");
}

/// Makes the folders on the way that are missing, and the banner folder itself.
bool MakeBannerFolder(const HostPlace& banner) {
  std::vector<std::string> missing;
  for (std::string way = Dirname(banner.host); !Exists(way) && way != "/" && way != ".";
       way = Dirname(way)) {
    missing.push_back(way);
  }
  const mode_t umask_was = umask(kWayUmask);
  bool made = true;
  for (auto way = missing.rbegin(); made && way != missing.rend(); ++way) {
    made = mkdir(way->c_str(), kWayMode) == 0 || (errno == EEXIST && IsFolder(*way));
  }
  umask(umask_was);
  return made && (mkdir(banner.host.c_str(), kBannerFolderMode) == 0 ||
                  (errno == EEXIST && IsFolder(banner.host)));
}

// ---- The work folder ---------------------------------------------------------------------

/// The node's work folder when KELVO would find it missing, as KELVO finds it: CONFIG.RA read
/// as KELVO reads it, and the archives' search of the folder. Empty when it is there, or when
/// there is no configuration to name one (KELVO says so itself).
std::string MissingWorkFolder() {
  driver::ConfigInit();
  driver::LoadRaConfig();
  if (driver::RaConfigBlock() == nullptr) return {};
  const Text67 work = driver::WorkDirOf(wrapper.node);
  Text79 pattern(work);
  pattern.Append("\\*.ZIP");
  const int search = platform::FindEntries(
      pattern, platform::kAttrAnyEntry, [](const platform::DirEntry&) { return false; },
      platform::EntryDetail::kNameOnly);
  return search == platform::kPathNotFound ? std::string(work.View()) : std::string();
}

// ---- The lock ----------------------------------------------------------------------------

void Interrupted(int) {}

/// Waits for the node's lock without a poll; a wait that goes on is said once, with the
/// process that holds the lock. False when the lock cannot be had.
bool WaitForLock(const std::string& lock) {
  struct sigaction on_alarm = {};
  struct sigaction was = {};
  on_alarm.sa_handler = Interrupted;
  sigaction(SIGALRM, &on_alarm, &was);
  alarm(kLockPatienceS);
  int locked = flock(kLockFd, LOCK_EX);
  if (locked != 0 && errno == EINTR) {
    struct stat held = {};
    const std::string holder = fstat(kLockFd, &held) == 0 ? platform::HolderOf(held) : "";
    Say("node " + wrapper.node + ": waiting for another run of the node: " + Shown(lock) +
        " is held by " + (holder.empty() ? std::string("another process") : "process " + holder));
    do {
      locked = flock(kLockFd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
  }
  alarm(0);
  sigaction(SIGALRM, &was, nullptr);
  return locked == 0;
}

/// Takes the node's lock on descriptor 9; false when --no-wait finds it taken.
bool LockNode(const std::string& banner_host) {
  const std::string lock = banner_host + "/.kelvo-node.lock";
  struct stat info = {};
  if (lstat(lock.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) Fail("the lock " + Shown(lock) + " is a symlink: remove it");
    if (!S_ISREG(info.st_mode) || access(lock.c_str(), W_OK) != 0) {
      Fail("the lock " + Shown(lock) + " may not be written by user " + Runner() +
           " (left by a run as " + platform::UserNameOf(info.st_uid) + "?): remove it");
    }
  }
  const int fd =
      open(lock.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY, kNewFileMode);
  if (fd < 0) {
    Fail("the lock " + Shown(lock) + " may not be written by user " + Runner() + ": remove it");
  }
  if (fd != kLockFd) {
    dup2(fd, kLockFd);
    close(fd);
  }
  int locked = 0;
  do {
    locked = flock(kLockFd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return true;
  // A file system without such locks must not pass for a node that is always busy.
  if (errno == EWOULDBLOCK) {
    if (!wrapper.wait) return false;  // a run of this node is under way; it handles what is there
    if (WaitForLock(lock)) return true;
  }
  Fail("cannot lock " + Shown(lock) +
       ": the banner folder must be on a file system that keeps flock(2) locks");
}

/// Becomes "KELVO --check NODE" in KELVO's environment. The check makes nothing: a banner
/// folder that a run would make is said to be so.
[[noreturn]] void ExecCheck(const std::string& program, const std::string& banner_host, bool there,
                            const std::string& drive_c) {
  std::string makes = "KELVO_NODE_MAKES_BANNER_FOLDER=1";
  std::vector<char*> envp(wrapper.envp);
  if (!there) {
    const std::string why = WhyNotMakeable(NearestExisting(banner_host));
    if (!why.empty()) {
      Fail("the node's banner folder " + Shown(banner_host) + " cannot be made: " + why + ": " +
           MakeItRemedy(drive_c, Shown(wrapper.env_file)));
    }
    envp = EnvironmentWith(makes);
  }
  std::string check_option = "--check";
  std::string program_word = program;
  char* argv[] = {program_word.data(), check_option.data(), wrapper.node.data(), nullptr};
  execve(program.c_str(), argv, envp.data());
  Fail("cannot start the board's KELVO, " + Shown(program) + ": " + std::strerror(errno));
}

// ---- KELVO -------------------------------------------------------------------------------

/// Starts KELVO with its status descriptor, waits for it, and reads what it said there.
void RunKelvo(const std::string& program, RunFacts& facts) {
  platform::Fd status(memfd_create("kelvo-node.status", MFD_CLOEXEC));
  if (!status.Valid()) {
    Fail("node " + wrapper.node +
         ": cannot keep KELVO's status line (memfd_create: " + std::strerror(errno) + ")");
  }
  if (status.Get() == kStatusFd) status.Reset(fcntl(kStatusFd, F_DUPFD_CLOEXEC, kLockFd + 1));
  std::string status_entry = "KELVO_STATUS_FD=" + std::to_string(kStatusFd);
  std::vector<char*> envp = EnvironmentWith(status_entry);
  std::vector<std::string> words = {program, wrapper.node};
  words.insert(words.end(), wrapper.high.begin(), wrapper.high.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, status.Get(), kStatusFd);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    Fail("node " + wrapper.node + ": cannot start the board's KELVO, " + Shown(program) + ": " +
         std::strerror(spawned));
  }
  int how = 0;
  while (waitpid(child, &how, 0) < 0 && errno == EINTR) {
  }
  facts.signaled = WIFSIGNALED(how);
  facts.exit_code = facts.signaled ? kSignalBase + WTERMSIG(how) : WEXITSTATUS(how);
  std::array<char, kStatusMax> line{};
  const ssize_t got = pread(status.Get(), line.data(), line.size(), 0);
  if (got > 0) {
    const std::string_view said(line.data(), static_cast<std::size_t>(got));
    const std::size_t end = said.find('\n');
    facts.status = said.substr(0, end);
    // What KELVO wrote to the terminal: this wrapper, when dosemu2 started it, stays until
    // that could be shown too.
    constexpr std::string_view kOutput = "output ";
    if (end != std::string_view::npos && said.substr(end + 1).starts_with(kOutput)) {
      std::size_t bytes = 0;
      for (char c : said.substr(end + 1 + kOutput.size())) {
        if (c < '0' || c > '9' || bytes > kStatusMax * 1'000'000) break;
        bytes = bytes * 10 + static_cast<std::size_t>(c - '0');
      }
      platform::AddChildOutputBytes(bytes);
    }
  }
}

}  // namespace

std::string RunCause(const RunFacts& facts) {
  const std::string more = "(kelvo-node --check " + facts.node + " says more)";
  if (facts.signaled) {
    return "KELVO was ended by signal " + std::to_string(facts.exit_code - kSignalBase) +
           " before it finished";
  }
  if (facts.exit_code != 0) {
    std::string what;
    switch (facts.exit_code) {
      case platform::kFileNotFound:
        what = "a file was not found";
        break;
      case platform::kPathNotFound:
        what = "a folder was not found";
        break;
      case platform::kAccessDenied:
        what = "access was denied";
        break;
      case platform::kDiskWriteShort:
        what = "the disk is full";
        break;
      case platform::kGeneralFailure:
        what = "a device failed";
        break;
      default:
        what = "DOS error " + std::to_string(facts.exit_code);
    }
    return "KELVO stopped with a run-time error (" + what +
           "; its line on standard output names the step, LogOpen or LogWrite for the board's "
           "log): check the log path in CONFIG.RA and that user " +
           facts.runner + " may write the log " + more;
  }
  const std::string_view status = facts.status;
  if (status == "no-configuration") {
    return "KELVO found no configuration: RA=" + facts.ra + " from " + facts.env_file +
           " names no folder with a CONFIG.RA that user " + facts.runner +
           " may open read-write: set RA to the board's DOS folder " + more;
  }
  if (status.starts_with("no-work-folder ")) {
    return "the node's work folder " + platform::LocaleText(Shown(status.substr(15))) +
           " is missing, or user " + facts.runner +
           " may not list it: it is the CD-ROM temp path of CONFIG.RA plus the node; create it, "
           "or correct that path " +
           more;
  }
  // "done <found> <left alone>"
  if (status.starts_with("done ")) {
    const std::string_view counts = status.substr(5);
    const std::size_t blank = counts.find(' ');
    const std::string_view found = counts.substr(0, blank);
    const std::string_view left =
        blank == std::string_view::npos ? std::string_view() : counts.substr(blank + 1);
    const auto digits = [](std::string_view text) {
      return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t nonzero = left.find_first_not_of('0');
    if (!digits(found) || !digits(left) || nonzero == std::string_view::npos) return {};
    if (left.substr(nonzero) == "1") return "1 archive was not stamped (the line above says why)";
    return std::string(left) + " archives were not stamped (the lines above say why)";
  }
  return facts.program +
         " ended without telling how its run went: is it the KELVO of this "
         "kelvo-node, " +
         std::string(kVersion) + "?";
}

int Main(int argc, char** argv) {
  ParseCommandLine(argc, argv);
  ReadSettings();
  WarnAboutSettings();
  const std::string file = Shown(wrapper.env_file);
  const std::string drive_c = CheckBoardTree();
  const std::string program = CheckProgram(drive_c);
  const std::string banner_dos = BannerDos();
  BuildRunEnvironment(banner_dos);
  const HostPlace banner = PlaceOf(banner_dos);
  struct stat info = {};
  const bool there = lstat(banner.host.c_str(), &info) == 0;
  if (there && S_ISLNK(info.st_mode)) {
    Fail("the banner folder " + Shown(banner.host) + " is a symlink: make it a folder");
  }
  if (there && !S_ISDIR(info.st_mode)) {
    Fail("the banner folder " + Shown(banner.host) +
         " is a file, not a folder: remove it, or set KELVO_BANNER_ROOT in " + file);
  }
  RefuseRootOnAnotherUsersTree(drive_c, banner);
  if (there) RequireOwnBannerFolder(banner.host, drive_c);
  RequireTrustedProgram(program, drive_c);

  if (wrapper.check) ExecCheck(program, banner.host, there, drive_c);

  // A node whose work folder is missing gets nothing made for it: no banner folder, no log.
  RunFacts facts;
  facts.node = wrapper.node;
  const std::string* ra = Board("RA");
  facts.ra = ra == nullptr ? "(not set)" : Shown(*ra);
  facts.env_file = file;
  facts.program = Shown(program);
  if (const std::string work = MissingWorkFolder(); !work.empty()) {
    // What KELVO would have said on its status descriptor, and its exit code.
    facts.status = "no-work-folder " + work;
    facts.runner = Runner();
    Say("node " + wrapper.node + ": " + RunCause(facts));
    return wrapper.kelvo_status ? 0 : 1;
  }

  // Only the board's user needs to write there: nobody else can put a file in the way.
  if (!there) {
    const std::string why = WhyNotMakeable(NearestExisting(banner.host));
    if (!why.empty()) {
      Fail("cannot make the node's banner folder " + Shown(banner.host) + ": " + why + ": " +
           MakeItRemedy(drive_c, file));
    }
    if (!MakeBannerFolder(banner)) {
      Fail("cannot make the node's banner folder " + Shown(banner.host) + " as user " + Runner() +
           ": make it (mkdir -m 0700), or set KELVO_BANNER_ROOT in " + file);
    }
    RequireOwnBannerFolder(banner.host, drive_c);
  }
  // Set back to 0700 where it is not (made under a umask, or opened up since).
  if ((!there || (info.st_mode & 07777) != kBannerFolderMode) &&
      chmod(banner.host.c_str(), kBannerFolderMode) != 0) {
    Fail("cannot make the banner folder " + Shown(banner.host) + " private (chmod 0700)");
  }
  if (access(banner.host.c_str(), W_OK | X_OK) != 0) {
    Fail("user " + Runner() + " may not write in the node's banner folder " + Shown(banner.host) +
         ": run kelvo-node as its owner, or give it to " + Runner() + " (chown)");
  }

  // The lock is a file in the node's own banner folder, which only the board's user may
  // write, so nobody can put anything in its place. Not KELVO's own lock file there, which it
  // takes for each banner and would wait for this wrapper for ever. KELVO and the programs it
  // starts keep it open, so the node stays locked for as long as any of them runs, even if
  // whoever started this wrapper ends it meanwhile. Their standard streams are this wrapper's
  // own, so that what KELVO writes to the terminal and to standard error stays in its order.
  if (!LockNode(banner.host)) return 0;
  RunKelvo(program, facts);
  std::string cause = RunCause(facts);
  if (!cause.empty()) {
    // The user's name is looked up only for a message that names it.
    facts.runner = Runner();
    cause = RunCause(facts);
  }
  if (!cause.empty()) Say("node " + wrapper.node + ": " + cause);
  if (wrapper.kelvo_status) return facts.exit_code;
  return cause.empty() ? 0 : 1;
}

}  // namespace node
