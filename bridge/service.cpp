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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/protocol.h"
#include "platform/code_page.h"
#include "platform/fd.h"

extern char** environ;

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;

// Our own files in the request folder start with this; DOS never sees a name with a dot
// first, and none of them ends in ".REQ".
constexpr std::string_view kOwnPrefix = ".kelvo-bridge-";
constexpr std::string_view kTakenSuffix = ".taken";
constexpr std::string_view kTempSuffix = ".tmp";
// A run that writes more than this is cut: the answer is for a DOS screen.
constexpr std::size_t kOutputMax = 1 << 20;
constexpr int kCannotStartCode = 127;
constexpr int kSignalCodeBase = 128;

struct Run {
  std::string node;
  std::string request_id;
  std::string answer;  // the answer's file name
  pid_t pid = -1;
  platform::Fd terminal;  // the pseudo-terminal's master side
  std::string output;
  bool cut = false;
  bool exited = false;
  int exit_code = 0;
  Clock::time_point started = {};
  Clock::time_point ended = {};
  // KELVO.COM stops waiting after the seconds its request gave: the run must be over by
  // then, or it would go on changing the archives while the board sends them.
  int wait_s = 0;
  Clock::time_point deadline = {};  // when the run is stopped; unset for no limit
  bool stopped = false;
  Clock::time_point stopped_at = {};
};

struct ServiceState {
  std::string folder_path;
  std::string kelvo_node;
  platform::Fd folder;
  platform::Fd watch;
  platform::Fd signals;
  std::map<std::string, Run> runs;             // by node: one run of a node at a time
  std::set<std::string> closed_while_running;  // requests written whole during their node's run
  std::vector<std::string> run_environment;
  bool stopping = false;
  bool folder_gone = false;
};
ServiceState state = {};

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

// --- Answers ------------------------------------------------------------------------------

/// Writes the answer under a temporary name and renames it into place, so that whoever
/// opens the answer's name sees all of it or nothing. Returns false (logged) on failure.
bool WriteAnswer(const std::string& name, const std::string& text) {
  const std::string temp = std::string(kOwnPrefix) + name + std::string(kTempSuffix);
  unlinkat(state.folder.Get(), temp.c_str(), 0);
  platform::Fd file(openat(state.folder.Get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.Valid()) {
    Log("cannot write %s in %s: %s", temp.c_str(), state.folder_path.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = WriteAllTo(file.Get(), text);
  const int write_error = errno;
  if (!written || close(file.Release()) != 0) {
    Log("cannot write %s: %s", temp.c_str(), std::strerror(written ? errno : write_error));
    unlinkat(state.folder.Get(), temp.c_str(), 0);
    return false;
  }
  if (renameat(state.folder.Get(), temp.c_str(), state.folder.Get(), name.c_str()) != 0) {
    Log("cannot rename %s to %s: %s", temp.c_str(), name.c_str(), std::strerror(errno));
    unlinkat(state.folder.Get(), temp.c_str(), 0);
    return false;
  }
  return true;
}

// A request the service answers itself, with one error line and a non-zero code.
void Refuse(const std::string& request, const RequestName& name, const std::string& request_id,
            const std::string& why) {
  const std::string line = "kelvo-bridge: " + request + ": " + why;
  if (name.answer.empty()) {
    Log("%s; no DOS name to answer it under, so it is dropped", line.c_str());
    return;
  }
  unlinkat(state.folder.Get(), name.answer.c_str(), 0);
  const std::string shown = platform::code_page::DosScreenText(line + "\n");
  if (WriteAnswer(name.answer,
                  AnswerText(request_id.empty() ? "-" : request_id, kRefusedCode, shown))) {
    Log("%s; answered in %s with code %d", line.c_str(), name.answer.c_str(), kRefusedCode);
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
  std::string node = run.node;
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
  std::string output = platform::code_page::DosScreenText(run.output);
  if (run.cut) output += "\nkelvo-bridge: the rest of the run's output was left out\n";
  const std::string text = AnswerText(run.request_id, run.exit_code, output);
  if (WriteAnswer(run.answer, text)) {
    Log("node %s: request %s: exit code %d after %.1f ms, answered in %s", run.node.c_str(),
        run.request_id.c_str(), run.exit_code, Milliseconds(run.ended - run.started),
        run.answer.c_str());
  }
}

// --- Requests -----------------------------------------------------------------------------

/// The request file's bytes, taken out of the folder first (renamed to a name of our own,
/// then removed), so that a new request of the node that arrives meanwhile is a new file.
/// Returns false when it is gone already (another look took it); `refusal` says why a
/// request that is no file is refused.
bool TakeRequest(const std::string& name, std::string& bytes, std::string& refusal) {
  const std::string taken = std::string(kOwnPrefix) + name + std::string(kTakenSuffix);
  if (renameat(state.folder.Get(), name.c_str(), state.folder.Get(), taken.c_str()) != 0) {
    if (errno == ENOENT) return false;
    refusal = std::string("cannot take the request: ") + std::strerror(errno);
    unlinkat(state.folder.Get(), name.c_str(), 0);
    return true;
  }
  // Not blocking on a FIFO, not following a symlink out of the folder.
  platform::Fd file(
      openat(state.folder.Get(), taken.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info = {};
  if (!file.Valid() || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  } else {
    char buffer[kRequestMax + 1];
    ssize_t got = 0;
    do {
      got = read(file.Get(), buffer, sizeof(buffer));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      refusal = std::string("cannot read it: ") + std::strerror(errno);
    } else {
      bytes.assign(buffer, static_cast<std::size_t>(got));
    }
  }
  unlinkat(state.folder.Get(), taken.c_str(), 0);
  return true;
}

/// Looks at one name of the folder: a request is taken and run, or refused with an answer.
/// A request of a node that is running waits for the run's end. On a scan (not an event
/// of its close) an empty request is left alone: its writer may not have closed it yet.
void Offer(const std::string& name, bool closed) {
  const RequestName request = ClassifyName(name);
  if (!request.is_request) return;
  if (!request.node.empty() && state.runs.contains(request.node)) {
    if (closed) state.closed_while_running.insert(name);
    return;
  }
  if (state.closed_while_running.erase(name) != 0) closed = true;
  if (!closed) {
    struct stat info = {};
    if (fstatat(state.folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(info.st_mode) && info.st_size == 0) return;
  }
  std::string bytes;
  std::string refusal;
  if (!TakeRequest(name, bytes, refusal)) return;
  const Request parsed = ParseRequest(bytes);
  const std::string& request_id = parsed.id;
  if (refusal.empty() && request.node.empty()) {
    refusal = "a node is 1 to 8 letters or digits";
  } else if (refusal.empty() && request_id.empty()) {
    refusal =
        "not a request: one line of 1 to 32 letters or digits, and the seconds KELVO.COM "
        "waits, was expected";
  }
  if (!refusal.empty()) {
    Refuse(name, request, request_id, refusal);
    return;
  }
  // An answer left from before must not be taken for this one's.
  unlinkat(state.folder.Get(), request.answer.c_str(), 0);
  Run run;
  run.node = request.node;
  run.request_id = request_id;
  run.answer = request.answer;
  if (!StartRun(run)) {
    Refuse(name, request, request_id,
           std::string("cannot start ") + state.kelvo_node + ": " + std::strerror(errno));
    return;
  }
  if (parsed.wait_s > 0) {
    // A moment before KELVO.COM gives up, so that the answer still reaches it.
    const int margin_ms = std::min(1000, parsed.wait_s * 500);
    run.wait_s = parsed.wait_s;
    run.deadline = run.started + std::chrono::milliseconds(parsed.wait_s * 1000 - margin_ms);
  }
  Log("node %s: request %s taken from %s, run started", run.node.c_str(), request_id.c_str(),
      name.c_str());
  state.runs.emplace(run.node, std::move(run));
}

std::vector<std::string> FolderNames() {
  std::vector<std::string> names;
  const int copy = openat(state.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) close(copy);
    Log("cannot list %s: %s", state.folder_path.c_str(), std::strerror(errno));
    return names;
  }
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

/// Every request in the folder now: those that came while the service was down or busy.
void Scan() {
  for (const std::string& name : FolderNames()) Offer(name, false);
}

/// What a crash left: half-written answers go, and a request taken but not answered is put
/// back (unless its writer has made a new one since), to be run again.
void Recover() {
  for (const std::string& name : FolderNames()) {
    if (!name.starts_with(kOwnPrefix)) continue;
    if (name.ends_with(kTakenSuffix)) {
      const std::string request =
          name.substr(kOwnPrefix.size(), name.size() - kOwnPrefix.size() - kTakenSuffix.size());
      if (!request.empty() && renameat2(state.folder.Get(), name.c_str(), state.folder.Get(),
                                        request.c_str(), RENAME_NOREPLACE) == 0) {
        Log("%s: taken before the service stopped, to be run again", request.c_str());
        continue;
      }
    }
    unlinkat(state.folder.Get(), name.c_str(), 0);
  }
}

// --- The loop -----------------------------------------------------------------------------

void Reap() {
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (auto& [node, run] : state.runs) {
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

void ReadEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  const ssize_t got = read(state.watch.Get(), buffer, sizeof(buffer));
  if (got <= 0) return;
  for (ssize_t offset = 0; offset < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if ((event->mask & IN_Q_OVERFLOW) != 0) {
      Scan();
    } else if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      Log("the request folder %s is gone", state.folder_path.c_str());
      state.folder_gone = true;
      state.stopping = true;
    } else if (event->len > 0) {
      Offer(event->name, true);
    }
  }
}

// A stopped run that does not end at once is killed this long after.
constexpr auto kKillAfter = std::chrono::seconds(2);

/// Stops the runs whose requester is about to stop waiting, and kills those that did not end
/// when asked; returns the milliseconds until the next of these is due, or -1 for none.
int StopLateRuns() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (auto& [node, run] : state.runs) {
    if (run.exited || run.deadline == Clock::time_point{}) continue;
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
      Log("node %s: request %s: stopped, KELVO.COM waits %d s", node.c_str(),
          run.request_id.c_str(), run.wait_s);
    } else if (run.stopped && now >= run.stopped_at + kKillAfter) {
      kill(-run.pid, SIGKILL);
    }
    next = std::min(next, run.stopped ? run.stopped_at + kKillAfter : run.deadline);
  }
  if (next == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(1, left + 1));
}

/// Answers the runs that have ended; returns true when one did.
bool FinishEnded() {
  bool any = false;
  for (auto it = state.runs.begin(); it != state.runs.end();) {
    if (it->second.exited) {
      Finish(it->second);
      it = state.runs.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

bool Start(const Settings& settings) {
  state.folder_path = settings.folder;
  state.kelvo_node = settings.kelvo_node;
  state.folder.Reset(
      open(settings.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info = {};
  if (!state.folder.Valid() || fstat(state.folder.Get(), &info) != 0) {
    Log("cannot open the request folder %s: %s", settings.folder.c_str(), std::strerror(errno));
    return false;
  }
  if ((info.st_mode & S_IWOTH) != 0) {
    Log("the request folder %s may be written by every user: only the board's user and group "
        "may write it (chmod o-w)",
        settings.folder.c_str());
    return false;
  }
  if (access(settings.kelvo_node.c_str(), X_OK) != 0) {
    Log("cannot run %s: %s", settings.kelvo_node.c_str(), std::strerror(errno));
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
  // Moved in: a request written elsewhere and renamed into the folder.
  if (!state.signals.Valid() || !state.watch.Valid() ||
      inotify_add_watch(state.watch.Get(), settings.folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                            IN_DONT_FOLLOW | IN_EXCL_UNLINK) < 0) {
    Log("cannot watch %s: %s", settings.folder.c_str(), std::strerror(errno));
    return false;
  }
  PrepareEnvironment();
  return true;
}

}  // namespace

int Serve(const Settings& settings) {
  if (!Start(settings)) return 1;
  Log("watching %s for requests", state.folder_path.c_str());
  // Watching first, then looking: a request that arrives in between is seen twice, and the
  // second look finds it gone.
  Recover();
  Scan();
  while (!state.stopping || !state.runs.empty()) {
    std::vector<pollfd> fds;
    fds.push_back({state.signals.Get(), POLLIN, 0});
    if (!state.stopping) fds.push_back({state.watch.Get(), POLLIN, 0});
    std::vector<Run*> polled;
    for (auto& [node, run] : state.runs) {
      if (!run.terminal.Valid()) continue;
      fds.push_back({run.terminal.Get(), POLLIN, 0});
      polled.push_back(&run);
    }
    // Woken by a signal (a run's end, SIGTERM), a change in the folder, a run's output, or
    // the time to stop a run.
    if (poll(fds.data(), fds.size(), StopLateRuns()) < 0 && errno != EINTR) {
      Log("poll: %s", std::strerror(errno));
      return 1;
    }
    const std::size_t first_run = state.stopping ? 1 : 2;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[first_run + i].revents != 0) Drain(*polled[i]);
    }
    ReadSignals();
    StopLateRuns();
    // A request of a node that came while the node ran is taken once its run is answered.
    if (FinishEnded() && !state.stopping) Scan();
    if (!state.stopping) ReadEvents();
  }
  Log("stopped");
  return state.folder_gone ? 1 : 0;
}

}  // namespace bridge
