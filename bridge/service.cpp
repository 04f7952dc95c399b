#include "bridge/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/protocol.h"
#include "platform/code_page.h"
#include "platform/fd.h"
#include "platform/trust.h"

extern char** environ;

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using std::chrono::milliseconds;

// Our own files in the request folder start with this; DOS never sees a name with a dot
// first, and none of them ends in ".REQ".
//   .kelvo-bridge-<request>.<ms>.taken  a request taken, kept until its answer is read or
//                                       its KELVO.COM stops waiting; <ms> is when it was
//                                       written, in milliseconds since 1970
//   .kelvo-bridge-<answer>.tmp          an answer being written
//   .kelvo-bridge-<name>.<ms>.aside     something else that stood in a request's or an
//                                       answer's way, and could not be removed
constexpr std::string_view kOwnPrefix = ".kelvo-bridge-";
constexpr std::string_view kTakenSuffix = ".taken";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kAsideSuffix = ".aside";
// A run that writes more than this is cut: the answer is for a DOS screen.
constexpr std::size_t kOutputMax = 1 << 20;
constexpr int kCannotStartCode = 127;
constexpr int kSignalCodeBase = 128;
// At most this many runs at once: each holds a pseudo-terminal and a few processes. More
// requests wait in the folder, the one whose KELVO.COM stops waiting first taken first.
constexpr std::size_t kRunsMax = 16;
// A request that does not say how long its writer waits: as long as KELVO.COM waits by
// default.
constexpr int kDefaultWaitS = 30;
// A stopped run that does not end at once is killed this long after.
constexpr auto kKillAfter = std::chrono::seconds(2);
// KELVO.COM holds NODE.LCK for milliseconds: one that stands this long was left by a call
// that was stopped (its DOSBox killed), and would keep every later call of the node waiting.
constexpr auto kLockLeftAfter = std::chrono::seconds(10);

// --- Journal ------------------------------------------------------------------------------

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  // One line per event, whole, for the journal.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::fprintf(stderr, "kelvo-bridge: %s\n", line);
  std::fflush(stderr);
}

/// A host name as the journal shows it: printable ASCII as it is, a backslash and every
/// other byte (a line feed among them) as \xNN, so a name cannot write a line of its own.
std::string Shown(std::string_view name) {
  std::string shown;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      shown += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      shown += escaped;
    }
  }
  return shown;
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// --- State --------------------------------------------------------------------------------

/// A request seen in the folder and not taken yet.
struct Waiting {
  RequestName name;
  long long written_ms = 0;         // when it was written, wall clock
  Clock::time_point gives_up = {};  // when its writer stops waiting
  bool whole = false;               // closed by its writer, or made whole (a link)
};

struct Run {
  std::string key;  // the answer's name: one request of a name at a time
  RequestName name;
  std::string request;  // the request's file name
  std::string taken;    // its taken copy's name
  std::string request_id;
  pid_t pid = -1;
  platform::Fd terminal;  // the pseudo-terminal's master side
  std::string output;
  bool cut = false;
  bool exited = false;
  int exit_code = 0;
  Clock::time_point started = {};
  Clock::time_point ended = {};
  // KELVO.COM stops waiting at `gives_up`, counted from when it wrote the request: the run
  // must be over by `deadline`, a moment before, or it would go on changing the archives
  // while the board sends them.
  int wait_s = 0;
  Clock::time_point gives_up = {};
  Clock::time_point deadline = {};
  bool stopped = false;
  Clock::time_point stopped_at = {};
};

/// An answer in place that its KELVO.COM has not read yet: no other request of the name is
/// run (its start or its answer would take this one's place) until it is read or its
/// KELVO.COM has stopped waiting.
struct Answered {
  std::string taken;
  std::string request_id;
  Clock::time_point gives_up = {};
  // The file written: its inode, and its last change, as an inode of a file deleted may be
  // given to the next one made.
  ino_t inode = 0;
  dev_t device = 0;
  struct timespec changed = {};
};

struct ServiceState {
  std::string folder_path;
  std::string kelvo_node;
  platform::Fd folder;
  platform::Fd watch;
  platform::Fd signals;
  std::map<std::string, Waiting> waiting;    // by the request's file name
  std::map<std::string, Run> runs;           // by the answer's name
  std::map<std::string, Answered> answered;  // by the answer's name
  // KELVO.COM's NODE.LCK, held for the moments it makes its request, by when it was made.
  std::map<std::string, Clock::time_point> locks;
  std::vector<std::string> run_environment;
  bool stopping = false;
  bool folder_gone = false;
};
ServiceState state = {};

long long WallMs(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

long long NowWallMs() {
  return std::chrono::duration_cast<milliseconds>(Wall::now().time_since_epoch()).count();
}

/// The moment of the steady clock that a wall-clock time (in ms) was; never later than now.
Clock::time_point SteadyAt(long long wall_ms) {
  const long long ago = std::max(0LL, NowWallMs() - wall_ms);
  return Clock::now() - milliseconds(ago);
}

int WaitOf(const Request& request) { return request.wait_s > 0 ? request.wait_s : kDefaultWaitS; }

// A moment before KELVO.COM gives up, so that the answer still reaches it.
Clock::duration StopMargin(int wait_s) { return milliseconds(std::min(1000, wait_s * 500)); }

bool Busy(const std::string& key) {
  return state.runs.contains(key) || state.answered.contains(key);
}

std::string TakenName(const std::string& request, long long written_ms) {
  return std::string(kOwnPrefix) + request + "." + std::to_string(written_ms) +
         std::string(kTakenSuffix);
}

/// Removes something that stands where only our files belong: a file or link by its name,
/// an empty folder, and anything else is moved aside under a name of our own.
void Clear(const std::string& name) {
  if (unlinkat(state.folder.Get(), name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (unlinkat(state.folder.Get(), name.c_str(), AT_REMOVEDIR) == 0) return;
  const std::string aside = std::string(kOwnPrefix) + name + "." + std::to_string(NowWallMs()) +
                            std::string(kAsideSuffix);
  if (renameat(state.folder.Get(), name.c_str(), state.folder.Get(), aside.c_str()) == 0) {
    Log("%s: a folder with files in it, moved aside as %s", Shown(name).c_str(),
        Shown(aside).c_str());
  } else {
    Log("cannot remove %s: %s", Shown(name).c_str(), std::strerror(errno));
  }
}

// --- Answers ------------------------------------------------------------------------------

/// Writes the answer under a temporary name and renames it into place, so that whoever
/// opens the answer's name sees all of it or nothing; records it as waiting to be read.
/// Returns false (logged) on failure.
bool WriteAnswer(const std::string& key, const std::string& taken, const std::string& request_id,
                 Clock::time_point gives_up, const std::string& text) {
  const std::string temp = std::string(kOwnPrefix) + key + std::string(kTempSuffix);
  unlinkat(state.folder.Get(), temp.c_str(), 0);
  platform::Fd file(openat(state.folder.Get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.Valid()) {
    Log("cannot write %s in %s: %s", temp.c_str(), Shown(state.folder_path).c_str(),
        std::strerror(errno));
    return false;
  }
  const bool written = WriteAllTo(file.Get(), text);
  const int write_error = errno;
  if (!written || close(file.Release()) != 0) {
    Log("cannot write %s: %s", temp.c_str(), std::strerror(written ? errno : write_error));
    unlinkat(state.folder.Get(), temp.c_str(), 0);
    return false;
  }
  // A folder (or anything but a file) of the answer's name would keep the answer out.
  struct stat there = {};
  if (fstatat(state.folder.Get(), key.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(there.st_mode)) {
    Clear(key);
  }
  if (renameat(state.folder.Get(), temp.c_str(), state.folder.Get(), key.c_str()) != 0) {
    Log("cannot rename %s to %s: %s", temp.c_str(), key.c_str(), std::strerror(errno));
    unlinkat(state.folder.Get(), temp.c_str(), 0);
    return false;
  }
  struct stat info = {};
  if (fstatat(state.folder.Get(), key.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Read and deleted already.
    unlinkat(state.folder.Get(), taken.c_str(), 0);
    return true;
  }
  state.answered[key] =
      Answered{taken, request_id, gives_up, info.st_ino, info.st_dev, info.st_ctim};
  return true;
}

/// Whether the answer of the name is still the one recorded, unread.
bool StillThere(const std::string& key, const Answered& answer) {
  struct stat info = {};
  return fstatat(state.folder.Get(), key.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && info.st_ino == answer.inode && info.st_dev == answer.device &&
         info.st_ctim.tv_sec == answer.changed.tv_sec &&
         info.st_ctim.tv_nsec == answer.changed.tv_nsec;
}

// A request the service answers itself, with one error line and code 1.
void Refuse(const std::string& key, const std::string& request, const std::string& taken,
            const std::string& request_id, Clock::time_point gives_up, const std::string& why) {
  const std::string line = "kelvo-bridge: " + request + ": " + why;
  if (WriteAnswer(key, taken, request_id.empty() ? "-" : request_id, gives_up,
                  AnswerText(request_id.empty() ? "-" : request_id, kRefusedCode,
                             platform::code_page::DosScreenText(line + "\n")))) {
    Log("%s; answered in %s with code %d", line.c_str(), key.c_str(), kRefusedCode);
  } else if (!taken.empty()) {
    unlinkat(state.folder.Get(), taken.c_str(), 0);
  }
}

// --- Runs ---------------------------------------------------------------------------------

// The service's own environment for kelvo-node, but a terminal type that makes KELVO's
// console plain text, and a UTF-8 locale: the answer goes to a DOS screen, which shows
// escape sequences raw and takes CP437, into which the run's UTF-8 is put (Finish).
void PrepareEnvironment() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with("TERM=") || variable.starts_with("NO_COLOR=") ||
        variable.starts_with("LC_ALL=")) {
      continue;
    }
    state.run_environment.emplace_back(variable);
  }
  state.run_environment.emplace_back("TERM=dumb");
  state.run_environment.emplace_back("LC_ALL=C.UTF-8");
}

/// Starts kelvo-node for the node, its standard output, standard error and controlling
/// terminal the slave side of a new pseudo-terminal. Returns false (with errno) when it
/// could not be started.
bool StartRun(Run& run) {
  platform::Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.Valid() || grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0) return false;
  char slave_name[128] = {};
  if (ptsname_r(master.Get(), slave_name, sizeof(slave_name)) != 0) return false;
  std::vector<char*> env;
  for (std::string& variable : state.run_environment) env.push_back(variable.data());
  env.push_back(nullptr);
  std::string program = state.kelvo_node;
  std::string option = "--kelvo-status";
  std::string node = run.name.node;
  char* argv[] = {program.data(), option.data(), node.data(), nullptr};

  run.started = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A session of its own, whose controlling terminal is the slave: /dev/tty is caught too.
    setsid();
    const int slave = open(slave_name, O_RDWR);
    const int null = open("/dev/null", O_RDONLY);
    if (slave < 0 || null < 0) _exit(kCannotStartCode);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(null, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) close(slave);
    if (null > STDERR_FILENO) close(null);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv, env.data());
    const std::string why =
        std::string("kelvo-bridge: cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n";
    WriteAllTo(STDERR_FILENO, why);
    _exit(kCannotStartCode);
  }
  run.pid = pid;
  const int flags = fcntl(master.Get(), F_GETFL);
  fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK);
  run.terminal = std::move(master);
  return true;
}

/// Reads what the run's terminal holds. Returns false once it is closed.
bool Drain(Run& run) {
  char buffer[4096];
  while (run.terminal.Valid()) {
    const ssize_t got = read(run.terminal.Get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) {
      // EIO: every holder of the slave side has gone.
      run.terminal.Reset();
      return false;
    }
    const std::size_t room = kOutputMax - std::min(kOutputMax, run.output.size());
    run.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    run.cut = run.cut || static_cast<std::size_t>(got) > room;
  }
  return false;
}

void Finish(Run& run) {
  // Whatever the run wrote before it ended is in the terminal still; a child that it left
  // behind holding the terminal does not hold up the answer.
  Drain(run);
  run.terminal.Reset();
  if (run.ended >= run.gives_up) {
    Log("node %s: request %s: exit code %d after %.1f ms, not answered: KELVO.COM has stopped "
        "waiting",
        run.name.node.c_str(), run.request_id.c_str(), run.exit_code,
        Milliseconds(run.ended - run.started));
    unlinkat(state.folder.Get(), run.taken.c_str(), 0);
    return;
  }
  std::string output = platform::code_page::DosScreenText(run.output);
  if (run.cut) output += "\nkelvo-bridge: the rest of the run's output was left out\n";
  if (WriteAnswer(run.key, run.taken, run.request_id, run.gives_up,
                  AnswerText(run.request_id, run.exit_code, output))) {
    Log("node %s: request %s: exit code %d after %.1f ms, answered in %s", run.name.node.c_str(),
        run.request_id.c_str(), run.exit_code, Milliseconds(run.ended - run.started),
        run.key.c_str());
  } else {
    unlinkat(state.folder.Get(), run.taken.c_str(), 0);
  }
}

// --- Requests -----------------------------------------------------------------------------

/// Reads a taken request: its bytes, or why it is refused.
std::string ReadTaken(const std::string& taken, std::string& bytes) {
  // Not blocking on a FIFO, not following a symlink out of the folder.
  platform::Fd file(
      openat(state.folder.Get(), taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info = {};
  if (!file.Valid() || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return "not a regular file";
  }
  char buffer[kRequestMax + 1];
  ssize_t got = 0;
  do {
    got = read(file.Get(), buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::string("cannot read it: ") + std::strerror(errno);
  bytes.assign(buffer, static_cast<std::size_t>(got));
  return {};
}

/// Runs a taken request, or answers it with why not. `written_ms` is when its writer wrote it.
void Begin(const std::string& request, const RequestName& name, const std::string& taken,
           long long written_ms) {
  std::string bytes;
  std::string refusal = ReadTaken(taken, bytes);
  const Request parsed = ParseRequest(bytes);
  const int wait_s = WaitOf(parsed);
  const Clock::time_point gives_up = SteadyAt(written_ms) + std::chrono::seconds(wait_s);
  if (Clock::now() >= gives_up - StopMargin(wait_s)) {
    // Its writer stops waiting now, or has stopped: neither a run nor an answer is wanted.
    Log("%s not run: KELVO.COM stops waiting %d s after it wrote it, and that time is over",
        Shown(request).c_str(), wait_s);
    Clear(taken);
    return;
  }
  if (!refusal.empty()) {
    // Not a file: nothing of it is kept.
    Clear(taken);
    Refuse(name.answer, request, "", "", gives_up, refusal);
    return;
  }
  if (name.node.empty()) {
    refusal = "a node is 1 to 8 letters or digits";
  } else if (IsDosDevice(name.node)) {
    refusal = "the node " + name.node + " is a DOS device name, which no folder may have";
  } else if (parsed.id.empty()) {
    refusal =
        "not a request: one line of 1 to 32 letters or digits, and the seconds KELVO.COM "
        "waits, was expected";
  }
  if (!refusal.empty()) {
    Refuse(name.answer, request, taken, parsed.id, gives_up, refusal);
    return;
  }
  Run run;
  run.key = name.answer;
  run.name = name;
  run.request = request;
  run.taken = taken;
  run.request_id = parsed.id;
  run.wait_s = wait_s;
  run.gives_up = gives_up;
  run.deadline = gives_up - StopMargin(wait_s);
  if (!StartRun(run)) {
    Refuse(name.answer, request, taken, parsed.id, gives_up,
           std::string("cannot start ") + state.kelvo_node + ": " + std::strerror(errno));
    return;
  }
  Log("node %s: request %s taken from %s, run started", name.node.c_str(), parsed.id.c_str(),
      Shown(request).c_str());
  state.runs.emplace(run.key, std::move(run));
}

/// Takes a waiting request out of the folder, renamed to a name of our own that also keeps
/// when it was written, so that a new request of the node is a new file, and a restart finds
/// what was taken and not answered.
void Take(const std::string& request) {
  const Waiting waiting = state.waiting.at(request);
  state.waiting.erase(request);
  const std::string taken = TakenName(request, waiting.written_ms);
  if (renameat(state.folder.Get(), request.c_str(), state.folder.Get(), taken.c_str()) != 0) {
    if (errno != ENOENT) Log("cannot take %s: %s", Shown(request).c_str(), std::strerror(errno));
    return;
  }
  Begin(request, waiting.name, taken, waiting.written_ms);
}

/// Whether the name is KELVO.COM's NODE.LCK, of a node's DOS name.
bool IsLock(std::string_view name) {
  constexpr std::string_view kLock = ".LCK";
  return name.size() > kLock.size() && name.ends_with(kLock) &&
         !ClassifyName(std::string(name.substr(0, name.size() - kLock.size())) + ".REQ")
              .answer.empty();
}

/// How a name came to be looked at.
enum class Seen {
  kClosed,  // its writer closed it after writing, or moved it in
  kMade,    // it was made: a file still empty, or a link, a symlink or a folder, whole at once
  kLooked,  // a look at the folder (at start, or after lost events)
};

/// Looks at one name of the folder. A name that is no request the service could answer
/// (none of a DOS name, a dot name) is not the service's and is left alone.
void Notice(const std::string& request, Seen seen) {
  if (IsLock(request)) {
    struct stat info = {};
    if (fstatat(state.folder.Get(), request.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      state.locks.try_emplace(request, SteadyAt(WallMs(info.st_ctim)));
    }
    return;
  }
  const RequestName name = ClassifyName(request);
  if (!name.is_request || name.answer.empty()) return;
  struct stat info = {};
  if (fstatat(state.folder.Get(), request.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    state.waiting.erase(request);
    return;
  }
  Waiting& waiting = state.waiting[request];
  waiting.name = name;
  // A request's bytes reach the host when DOS closes it: its last change is when it was
  // written (a file time that DOS sets does not change it).
  waiting.written_ms = WallMs(info.st_ctim);
  // Whole: closed after writing, a link to a file written elsewhere, or not a file (refused
  // when taken); found by a look, one with bytes in it.
  waiting.whole =
      waiting.whole || seen == Seen::kClosed || !S_ISREG(info.st_mode) || info.st_nlink > 1;
  // How long its writer waits decides which request is taken first: a look at its line.
  int wait_s = kDefaultWaitS;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    platform::Fd file(openat(state.folder.Get(), request.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    char buffer[kRequestMax + 1];
    const ssize_t got = file.Valid() ? read(file.Get(), buffer, sizeof(buffer)) : -1;
    if (got > 0) {
      waiting.whole = waiting.whole || seen == Seen::kLooked;
      wait_s = WaitOf(ParseRequest(std::string_view(buffer, static_cast<std::size_t>(got))));
    }
  }
  waiting.gives_up = SteadyAt(waiting.written_ms) + std::chrono::seconds(wait_s);
}

/// Takes what may be taken: requests whose name has no run and no unread answer, up to the
/// bound of runs, the one whose writer stops waiting first first.
void Dispatch() {
  if (state.stopping) return;
  // Those whose writers have stopped waiting go, taken or not (an empty file its writer
  // never closed among them), so that they block no later request of their name.
  const Clock::time_point now = Clock::now();
  std::vector<std::string> over;
  for (const auto& [request, waiting] : state.waiting) {
    if (now >= waiting.gives_up) over.push_back(request);
  }
  for (const std::string& request : over) Take(request);
  while (state.runs.size() < kRunsMax) {
    const std::string* next = nullptr;
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [request, waiting] : state.waiting) {
      if (!waiting.whole || Busy(waiting.name.answer) || waiting.gives_up >= first) continue;
      next = &request;
      first = waiting.gives_up;
    }
    if (next == nullptr) return;
    Take(std::string(*next));
  }
}

std::vector<std::string> FolderNames() {
  std::vector<std::string> names;
  const int copy = openat(state.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) close(copy);
    Log("cannot list %s: %s", Shown(state.folder_path).c_str(), std::strerror(errno));
    return names;
  }
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

/// Every request in the folder now: those that came while the service was down, or whose
/// event was lost.
void Scan() {
  for (const std::string& name : FolderNames()) Notice(name, Seen::kLooked);
}

/// The answer's first line carries this id.
bool AnswerCarries(const std::string& key, const std::string& request_id, Answered& answer) {
  platform::Fd file(
      openat(state.folder.Get(), key.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info = {};
  if (!file.Valid() || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char buffer[kRequestIdMax + 2];
  const ssize_t got = read(file.Get(), buffer, sizeof(buffer));
  const std::string first = request_id + " ";
  if (got < static_cast<ssize_t>(first.size()) || std::string_view(buffer, first.size()) != first)
    return false;
  answer.inode = info.st_ino;
  answer.device = info.st_dev;
  answer.changed = info.st_ctim;
  return true;
}

/// What a stop or a crash left: half-written answers go; a request taken and answered waits
/// for its answer to be read; one taken and not answered runs again, while its KELVO.COM
/// still waits; an answer no request is recorded for goes.
void Recover() {
  std::vector<std::string> answers;
  for (const std::string& name : FolderNames()) {
    if (!name.starts_with(kOwnPrefix)) {
      const RequestName answer = ClassifyName(name.substr(0, name.rfind('.') + 1) + "REQ");
      if (name.ends_with(".ANS") && answer.answer == name) answers.push_back(name);
      continue;
    }
    if (name.ends_with(kAsideSuffix)) continue;
    if (!name.ends_with(kTakenSuffix)) {
      unlinkat(state.folder.Get(), name.c_str(), 0);
      continue;
    }
    const std::string_view middle = std::string_view(name).substr(
        kOwnPrefix.size(), name.size() - kOwnPrefix.size() - kTakenSuffix.size());
    const std::size_t dot = middle.rfind('.');
    const std::string request(middle.substr(0, dot == std::string_view::npos ? 0 : dot));
    long long written_ms = -1;
    if (dot != std::string_view::npos && dot + 1 < middle.size() &&
        middle.substr(dot + 1).find_first_not_of("0123456789") == std::string_view::npos &&
        middle.size() - dot - 1 <= 15) {
      written_ms = std::stoll(std::string(middle.substr(dot + 1)));
    }
    const RequestName request_name = ClassifyName(request);
    if (written_ms < 0 || request_name.answer.empty()) {
      unlinkat(state.folder.Get(), name.c_str(), 0);
      continue;
    }
    std::string bytes;
    ReadTaken(name, bytes);
    const Request parsed = ParseRequest(bytes);
    const Clock::time_point gives_up = SteadyAt(written_ms) + std::chrono::seconds(WaitOf(parsed));
    Answered answer{name, parsed.id, gives_up, 0, 0, {}};
    const bool in_place =
        !parsed.id.empty() && AnswerCarries(request_name.answer, parsed.id, answer);
    if (Clock::now() >= gives_up) {
      // Its KELVO.COM has stopped waiting: neither the request nor its answer is wanted.
      if (in_place) unlinkat(state.folder.Get(), request_name.answer.c_str(), 0);
      unlinkat(state.folder.Get(), name.c_str(), 0);
    } else if (in_place) {
      state.answered[request_name.answer] = answer;
    } else {
      Log("%s: taken before the service stopped, to be run again", Shown(request).c_str());
      Begin(request, request_name, name, written_ms);
    }
  }
  for (const std::string& answer : answers) {
    if (!Busy(answer)) unlinkat(state.folder.Get(), answer.c_str(), 0);
  }
}

// --- The loop -----------------------------------------------------------------------------

void Reap() {
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (auto& [key, run] : state.runs) {
      if (run.pid != pid) continue;
      run.exited = true;
      run.ended = Clock::now();
      if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
      } else {
        run.exit_code = kSignalCodeBase + WTERMSIG(status);
        run.output += "\nkelvo-bridge: the run was ended by signal " +
                      std::to_string(WTERMSIG(status)) + "\n";
      }
    }
  }
}

void ReadSignals() {
  signalfd_siginfo info = {};
  while (read(state.signals.Get(), &info, sizeof(info)) == sizeof(info)) {
    if (info.ssi_signo == SIGCHLD) {
      Reap();
    } else if (!state.stopping) {
      Log("stopping: the runs under way are answered first");
      state.stopping = true;
    }
  }
}

/// An answer gone (read and deleted by its KELVO.COM): its name is free for the next request.
void AnswerGone(const std::string& key) {
  const auto it = state.answered.find(key);
  if (it == state.answered.end() || StillThere(key, it->second)) return;
  unlinkat(state.folder.Get(), it->second.taken.c_str(), 0);
  state.answered.erase(it);
}

void ReadEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = read(state.watch.Get(), buffer, sizeof(buffer));
    if (got <= 0) return;
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        Scan();
        for (auto it = state.answered.begin(); it != state.answered.end();) {
          const std::string key = (it++)->first;
          AnswerGone(key);
        }
      } else if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        Log("the request folder %s is gone", Shown(state.folder_path).c_str());
        state.folder_gone = true;
        state.stopping = true;
      } else if (event->len > 0) {
        const std::string name = event->name;
        if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
          AnswerGone(name);
          state.waiting.erase(name);
          state.locks.erase(name);
        } else {
          Notice(name, (event->mask & IN_CREATE) != 0 ? Seen::kMade : Seen::kClosed);
        }
      }
    }
  }
}

/// Stops the runs whose requester is about to stop waiting, kills those that did not end
/// when asked, and removes the answers no one has read by the time their KELVO.COM stopped
/// waiting; returns the milliseconds until the next of these is due, or -1 for none.
int KeepTime() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (auto& [key, run] : state.runs) {
    if (run.exited) continue;
    if (!run.stopped && now >= run.deadline) {
      // The whole session: kelvo-node, KELVO and the archiver. Each archive is left
      // readable, with its old comment or its new one.
      kill(-run.pid, SIGTERM);
      run.stopped = true;
      run.stopped_at = now;
      run.output += "\nkelvo-bridge: the run was stopped: KELVO.COM waits " +
                    std::to_string(run.wait_s) +
                    " s (KELVOWAIT), and a run after that would change the archives while "
                    "the board sends them\n";
      Log("node %s: request %s: stopped, KELVO.COM waits %d s", run.name.node.c_str(),
          run.request_id.c_str(), run.wait_s);
    } else if (run.stopped && now >= run.stopped_at + kKillAfter) {
      kill(-run.pid, SIGKILL);
    }
    next = std::min(next, run.stopped ? run.stopped_at + kKillAfter : run.deadline);
  }
  for (const auto& [request, waiting] : state.waiting) next = std::min(next, waiting.gives_up);
  for (auto it = state.locks.begin(); it != state.locks.end();) {
    if (now < it->second + kLockLeftAfter) {
      next = std::min(next, it->second + kLockLeftAfter);
      ++it;
      continue;
    }
    Log("%s: left by a KELVO.COM that was stopped while it made its request, removed",
        it->first.c_str());
    Clear(it->first);
    it = state.locks.erase(it);
  }
  bool freed = false;
  for (auto it = state.answered.begin(); it != state.answered.end();) {
    if (now < it->second.gives_up) {
      next = std::min(next, it->second.gives_up);
      ++it;
      continue;
    }
    if (StillThere(it->first, it->second)) {
      unlinkat(state.folder.Get(), it->first.c_str(), 0);
      Log("%s: not read by KELVO.COM while it waited, removed", it->first.c_str());
    }
    unlinkat(state.folder.Get(), it->second.taken.c_str(), 0);
    it = state.answered.erase(it);
    freed = true;
  }
  if (freed || (!state.waiting.empty() && next <= now)) Dispatch();
  if (next == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<milliseconds>(next - now).count();
  return static_cast<int>(std::min<long long>(60000, std::max<long long>(1, left + 1)));
}

/// Answers the runs that have ended.
void FinishEnded() {
  for (auto it = state.runs.begin(); it != state.runs.end();) {
    if (it->second.exited) {
      Finish(it->second);
      it = state.runs.erase(it);
    } else {
      ++it;
    }
  }
}

/// The user's name, for the messages.
std::string Me() { return platform::UserNameOf(geteuid()); }

bool Start(const Settings& settings) {
  state.folder_path = settings.folder;
  state.kelvo_node = settings.kelvo_node;
  const std::string shown = Shown(settings.folder);
  state.folder.Reset(
      open(settings.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info = {};
  if (!state.folder.Valid() || fstat(state.folder.Get(), &info) != 0) {
    Log("cannot open the request folder %s: %s", shown.c_str(), std::strerror(errno));
    return false;
  }
  // A run as root would leave the board's files to root (kelvo-node refuses it then).
  if (geteuid() == 0 && info.st_uid != 0) {
    const std::string owner = platform::UserNameOf(info.st_uid);
    Log("refusing to run as root: the request folder %s belongs to %s, and each run would be "
        "refused: run the service as that user (User=%s in its unit, or sudo -u %s "
        "kelvo-bridge %s)",
        shown.c_str(), owner.c_str(), owner.c_str(), owner.c_str(), shown.c_str());
    return false;
  }
  // Whoever else may write the folder may also write the answers: a forged ERRORLEVEL.
  if (const std::string why =
          platform::UntrustedHostPathWhy(settings.folder, {.group_may_write = true});
      !why.empty()) {
    Log("the request folder %s is refused: only the board's user and group may write it: %s",
        shown.c_str(), why.c_str());
    return false;
  }
  if (faccessat(AT_FDCWD, settings.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const std::string owner = platform::UserNameOf(info.st_uid);
    Log("user %s may not write the request folder %s: run the service as the board's user, "
        "who runs the emulator (User= in its unit), or give the folder to %s (chown %s %s)",
        Me().c_str(), shown.c_str(), Me().c_str(), Me().c_str(), shown.c_str());
    return false;
  }
  if (access(settings.kelvo_node.c_str(), X_OK) != 0) {
    Log("cannot run %s: %s", Shown(settings.kelvo_node).c_str(), std::strerror(errno));
    return false;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  state.signals.Reset(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  state.watch.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Closed after writing: DOSBox and Samba write a request's bytes only at its close.
  // Moved in: a request written elsewhere and renamed into the folder. Made: a link, a
  // symlink or a folder, whole at once. Deleted or moved out: an answer read.
  if (!state.signals.Valid() || !state.watch.Valid() ||
      inotify_add_watch(state.watch.Get(), settings.folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                            IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                            IN_EXCL_UNLINK) < 0) {
    Log("cannot watch %s: %s", shown.c_str(), std::strerror(errno));
    return false;
  }
  PrepareEnvironment();
  return true;
}

}  // namespace

int Serve(const Settings& settings) {
  if (!Start(settings)) return 1;
  Log("watching %s for requests", Shown(state.folder_path).c_str());
  // Watching first, then looking: a request that arrives in between is seen twice, and the
  // second look finds it gone.
  Recover();
  Scan();
  Dispatch();
  while (!state.stopping || !state.runs.empty()) {
    std::vector<pollfd> fds;
    fds.push_back({state.signals.Get(), POLLIN, 0});
    if (!state.stopping) fds.push_back({state.watch.Get(), POLLIN, 0});
    std::vector<Run*> polled;
    for (auto& [key, run] : state.runs) {
      if (!run.terminal.Valid()) continue;
      fds.push_back({run.terminal.Get(), POLLIN, 0});
      polled.push_back(&run);
    }
    // Woken by a signal (a run's end, SIGTERM), a change in the folder, a run's output, or
    // the time to stop a run or to remove an answer no one read.
    if (poll(fds.data(), fds.size(), KeepTime()) < 0 && errno != EINTR) {
      Log("poll: %s", std::strerror(errno));
      return 1;
    }
    const std::size_t first_run = state.stopping ? 1 : 2;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[first_run + i].revents != 0) Drain(*polled[i]);
    }
    ReadSignals();
    KeepTime();
    FinishEnded();
    if (!state.stopping) ReadEvents();
    Dispatch();
  }
  Log("stopped");
  return state.folder_gone ? 1 : 0;
}

}  // namespace bridge
