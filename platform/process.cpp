// The process services: command line, environment, time, child programs and the
// run-time error report.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/console.h"
#include "platform/dos_path.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/sharing.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t kEnvNameMax = 31;
constexpr std::size_t kSmallTailMax = 255;

struct ProcessState {
  std::vector<std::string> words;  // the command tail's words, whole
  Text255 program_path;            // ProgramArgument 0
  // TZ as tzset last saw it, so that tzset runs again only when it changes.
  bool zone_read = false;
  bool zone_set = false;
  Text255 zone;
  int child_exit = -1;  // of the last child run
  // Whoever started us ignored SIGPIPE already; our children then ignore it too.
  bool pipe_signal_ignored = false;
};
ProcessState state = {};

// The words of the command tail: separated by runs of bytes 0 to 32, no quoting.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

void SplitWords(std::string_view tail, std::vector<std::string>& words) {
  words.clear();
  std::size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() && IsSeparator(tail[i])) ++i;
    const std::size_t start = i;
    while (i < tail.size() && !IsSeparator(tail[i])) ++i;
    if (i > start) words.emplace_back(tail.substr(start, i - start));
  }
}

// The executable the program was started by: argv[0] as given, or a bare name looked up in
// the host PATH as execvp looks it up (its default list when PATH is unset). Empty when
// that leads to nothing runnable.
std::string StartedBy(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return std::string();
  const std::string_view name(argv0);
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* search = std::getenv("PATH");
  const std::string_view list = search != nullptr ? search : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    // An empty entry is the working directory, as for execvp.
    std::string candidate(end > start ? list.substr(start, end - start) : ".");
    candidate += '/';
    candidate += name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

bool SameFile(const char* a, const char* b) {
  struct stat first = {};
  struct stat second = {};
  return stat(a, &first) == 0 && stat(b, &second) == 0 && host_files::SameEntry(first, second);
}

// The path the program was started by, with the directories on the way resolved but a
// symlink at the last component kept: a board tree may hold C:\KELVO\KELVO as a link to an
// installed /usr/bin/kelvo, and the templates are the ones beside the link. When argv[0]
// does not lead to this executable (a caller may pass any argv[0]), the executable itself.
Text255 OwnDosPath(const char* argv0) {
  const std::string started = StartedBy(argv0);
  if (!started.empty() && SameFile(started.c_str(), "/proc/self/exe")) {
    const std::size_t slash = started.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : started.substr(0, slash);
    std::unique_ptr<char, decltype(&std::free)> real(realpath(folder.c_str(), nullptr), &std::free);
    if (real) {
      std::string dos = dos_path::DosPathOf(real.get());
      if (!dos.empty()) {
        std::string host(real.get());
        if (host.back() != '/') host += '/';
        host.append(started, slash + 1);
        if (dos.back() != '\\') dos += '\\';
        dos += dos_path::ShortNameOf(host);
        return Text255(dos);
      }
    }
  }
  char host[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", host, sizeof(host) - 1);
  if (length <= 0) return Text255();
  return Text255(dos_path::DosPathOf(std::string_view(host, static_cast<std::size_t>(length))));
}

// Why a program at that host path cannot be started, 0 when it can be tried.
int CheckExecutable(const dos_path::Resolved& resolved) {
  const char* host = resolved.host.CStr();
  struct stat info = {};
  // A link is followed, as the start will.
  if (!dos_path::StatFollowed(resolved, info)) return errors::FailErrno(errno);
  if (!S_ISREG(info.st_mode)) return kAccessDenied;
  if (access(host, X_OK) != 0) return errors::FailErrno(errno);
  return kOk;
}

struct LocalTime {
  std::tm fields = {};
  long nanoseconds = 0;
};

// localtime_r need not look at TZ again by itself; tzset makes a changed TZ count. It runs
// only when TZ has changed: every call copies TZ to the heap (and, with TZ unset, looks at
// the zone file again), and every log line reads the clock twice.
void FollowTimeZone() {
  const char* value = std::getenv("TZ");
  const bool set = value != nullptr;
  const std::string_view zone = set ? std::string_view(value) : std::string_view();
  if (state.zone_read && set == state.zone_set && zone == state.zone.View()) return;
  tzset();
  state.zone_read = true;
  state.zone_set = set;
  state.zone.Assign(zone);
}

LocalTime Now() {
  LocalTime now;
  timespec clock = {};
  clock_gettime(CLOCK_REALTIME, &clock);
  FollowTimeZone();
  localtime_r(&clock.tv_sec, &now.fields);
  now.nanoseconds = clock.tv_nsec;
  return now;
}

}  // namespace

void Init(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  SplitWords(tail, state.words);
  // A reader of our standard error that goes away (a wrapper that was ended) must not end
  // the run half way through the archives: a write there fails, and the run goes on.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_pipe = {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  state.pipe_signal_ignored = old_pipe.sa_handler == SIG_IGN;
  dos_path::CaptureStartDirectory();
  state.program_path = OwnDosPath(argc > 0 ? argv[0] : nullptr);
  console::Open();
}

Text255 EnvValue(std::string_view name) {
  char folded[kEnvNameMax] = {};
  const std::size_t length = name.size() < kEnvNameMax ? name.size() : kEnvNameMax;
  for (std::size_t i = 0; i < length; ++i) folded[i] = ascii::Upper(name[i]);
  const std::string_view wanted(folded, length);
  if (wanted.empty()) return Text255();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // A name never holds "=", so a wanted name with one (or a NUL) matches nothing.
    const std::size_t name_length = std::strcspn(*entry, "=");
    if ((*entry)[name_length] == '=' && std::string_view(*entry, name_length) == wanted) {
      return Text255(std::string_view(*entry + name_length + 1));
    }
  }
  return Text255();
}

int ArgumentCount() { return static_cast<int>(state.words.size()); }

Text255 ProgramArgument(int index) {
  if (index == 0) return state.program_path;
  if (index < 0 || static_cast<std::size_t>(index) > state.words.size()) return Text255();
  return Text255(state.words[static_cast<std::size_t>(index) - 1]);
}

TimeOfDayValue TimeOfDay() {
  const LocalTime now = Now();
  return TimeOfDayValue{now.fields.tm_hour, now.fields.tm_min, now.fields.tm_sec,
                        static_cast<int>(now.nanoseconds / 10'000'000)};
}

DateValue CurrentDate() {
  const LocalTime now = Now();
  return DateValue{now.fields.tm_year + 1900, now.fields.tm_mon + 1, now.fields.tm_mday,
                   now.fields.tm_wday};
}

void SleepMilliseconds(int duration_ms) {
  if (duration_ms <= 0) return;
  timespec rest = {duration_ms / 1000, static_cast<long>(duration_ms % 1000) * 1'000'000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

int RunChild(std::string_view program, std::string_view tail) {
  if (program.size() > kPathMax) program = program.substr(0, kPathMax);
  state.child_exit = -1;
  if (program.empty()) return kFileNotFound;
  const dos_path::Resolved resolved = dos_path::Resolve(program);
  if (resolved.error != kOk) return resolved.error;
  if (resolved.device != dos_path::Device::kNone) return kAccessDenied;
  if (int code = CheckExecutable(resolved); code != kOk) return code;

  // The tail needs a terminating NUL; the usual one fits on the stack.
  char small_tail[kSmallTailMax + 1] = {};
  std::string large_tail;
  char* tail_argument = small_tail;
  if (tail.size() <= kSmallTailMax) {
    std::memcpy(small_tail, tail.data(), tail.size());
  } else {
    large_tail.assign(tail);
    tail_argument = large_tail.data();
  }
  char* child_argv[] = {const_cast<char*>(resolved.host.CStr()), tail_argument, nullptr};

  // What this run has found, the child need not look for again.
  dos_path::PassKept();

  // The child writes to the same terminal and standard output: ours go out first.
  console::RestoreTerminal();
  std::fflush(nullptr);

  // As system(3): Ctrl-C and Ctrl-\ at the terminal are the child's business while it
  // runs, and SIGCHLD is held so that no handler of ours reaps it first.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_interrupt = {};
  struct sigaction old_quit = {};
  sigaction(SIGINT, &ignore, &old_interrupt);
  sigaction(SIGQUIT, &ignore, &old_quit);
  sigset_t child_signal = {};
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  sigset_t old_mask = {};
  sigprocmask(SIG_BLOCK, &child_signal, &old_mask);

  // The child starts with the signal mask and the dispositions we had before; a signal
  // we ignored before stays ignored for it, as the shell's nohup expects. vfork, not
  // posix_spawn: this program installs no signal handler (only SIG_IGN), so the child has
  // three dispositions and the mask to put back, where posix_spawn resets every signal's,
  // two calls each, for every archive. In the child, which runs on our memory until
  // execve, only async-signal-safe calls; an exec that fails leaves its errno here.
  struct sigaction as_default = {};
  as_default.sa_handler = SIG_DFL;
  sigemptyset(&as_default.sa_mask);
  const bool interrupt_default = old_interrupt.sa_handler != SIG_IGN;
  const bool quit_default = old_quit.sa_handler != SIG_IGN;
  const bool pipe_default = !state.pipe_signal_ignored;
  const char* const path = resolved.host.CStr();
  volatile int exec_error = 0;
  // execve, not execvp or system: no search and no shell, whatever the names hold.
  const pid_t child = vfork();
  if (child == 0) {
    if (interrupt_default) sigaction(SIGINT, &as_default, nullptr);
    if (quit_default) sigaction(SIGQUIT, &as_default, nullptr);
    if (pipe_default) sigaction(SIGPIPE, &as_default, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    execve(path, child_argv, environ);
    exec_error = errno;
    _exit(127);
  }
  const int spawn_error = child < 0 ? errno : exec_error;
  if (child > 0) {
    int status = 0;
    pid_t ended = -1;
    while ((ended = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended == child && spawn_error == 0) {
      // As the shell says it: a child ended by a signal gives 128 + the signal.
      state.child_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  sigaction(SIGINT, &old_interrupt, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (spawn_error == 0) return kOk;
  // The file is there and may be run (checked above), so what is missing is what it needs
  // to start: the interpreter its "#!" line names, or its loader.
  if (spawn_error == ENOENT) return kBadFormat;
  return errors::FromErrno(spawn_error);
}

int ChildExitCode() { return state.child_exit; }

void RunError(int code, std::string_view location) {
  console::RestoreTerminal();
  // Lines the program has buffered for standard output come before the report.
  std::fflush(stdout);
  char prefix[40] = {};
  const int length = std::snprintf(prefix, sizeof(prefix), "Runtime error %03d at ", code);
  console::WriteAll(STDOUT_FILENO, std::string_view(prefix, static_cast<std::size_t>(length)));
  console::WriteAll(STDOUT_FILENO, location);
  console::WriteAll(STDOUT_FILENO, ".\n");
  std::exit(code);
}

}  // namespace platform
