// kelvo-command: the command interpreter that COMSPEC names. It takes "/C" and one
// command line, sets up the command's redirections and then becomes the program itself
// (execve), so that no third process runs and the exit code is the program's own. No
// host shell is ever involved: a name is only ever looked up as a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_variables.h"
#include "platform/dos_path.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/sharing.h"
#include "platform/trust.h"

extern char** environ;

namespace command {
namespace {

namespace dos_path = platform::dos_path;

constexpr std::string_view kUsage =
    "Usage: kelvo-command /C program [arguments] [<input] [>output | >>output]\n";
// What --help shows after the usage line.
constexpr std::string_view kHelp =
    "       kelvo-command --help | --version\n"
    "Runs one DOS command line without a host shell, as COMMAND.COM /C does. The program\n"
    "is a DOS path; for a name without an extension, .COM and then .EXE are tried.\n"
    "<input reads standard input from a file, >output replaces a file, >>output appends\n"
    "to one; NUL is the null device, CON the console. A redirection never follows a link\n"
    "at its file's name. The exit code is the program's own; 127 when the program is not\n"
    "found, 126 when it cannot be started, 125 when a redirection's file cannot be had,\n"
    "2 for a usage error.\n";
constexpr std::string_view kVersion = "kelvo-command " KELVO_VERSION "\n";
constexpr std::string_view kBadCommand = "Bad command or file name";
constexpr std::string_view kFileNotFound = "File not found";
constexpr std::string_view kAccessDenied = "Access denied";
// Our own failures are told apart from the program's exit codes as env(1) and the shell
// tell theirs, so that the run that started us can say which step failed.
constexpr int kUsageExit = 2;
constexpr int kRedirectionExit = 125;
constexpr int kCannotRunExit = 126;
constexpr int kNotFoundExit = 127;

enum class Direction { kInput, kOutput, kAppend };

struct Redirection {
  Direction direction = Direction::kInput;
  std::string name;
};

struct CommandLine {
  std::vector<std::string> words;  // the program, then its arguments
  std::vector<Redirection> redirections;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsWord(char c) { return IsBlank(c) || c == '<' || c == '>'; }

// The command as given, for the messages: it names the archive the program was to work on.
std::string_view command_text;

/// The DOS message, what it is about, and the command: "File not found: X (in: PKZIP ...)".
[[noreturn]] void Fail(int exit_code, std::string_view message, std::string_view about = {}) {
  std::string line(message);
  if (!about.empty()) {
    line += ": ";
    line += about;
  }
  if (!command_text.empty()) {
    line += " (in: ";
    line += command_text;
    line += ')';
  }
  line += '\n';
  platform::WriteError(line);
  std::exit(exit_code);
}

// Words end at blanks; "<", ">" and ">>" start a redirection wherever they stand, as in
// DOS, and its file name may follow the sign after blanks.
CommandLine Parse(std::string_view text) {
  CommandLine line;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    const bool is_redirection = text[i] == '<' || text[i] == '>';
    Redirection redirection;
    if (text[i] == '<') {
      redirection.direction = Direction::kInput;
      ++i;
    } else if (text[i] == '>') {
      const bool append = i + 1 < text.size() && text[i + 1] == '>';
      redirection.direction = append ? Direction::kAppend : Direction::kOutput;
      i += append ? 2 : 1;
    }
    if (is_redirection) {
      while (i < text.size() && IsBlank(text[i])) ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !EndsWord(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (is_redirection) {
      redirection.name = word;
      line.redirections.push_back(std::move(redirection));
    } else {
      line.words.emplace_back(word);
    }
  }
  return line;
}

// The host path of the program, empty when there is none to run. The execute bits only
// tell a program from a data file here; execve itself decides whether we may run it.
// `judged` tells whether the run that started us judged this very entry trusted.
std::string TryProgram(const std::string& name, bool& judged) {
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  if (resolved.error != platform::kOk || resolved.device != dos_path::Device::kNone) return {};
  struct stat info = {};
  if (!dos_path::StatFollowed(resolved, info)) return {};
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) return {};
  judged = resolved.judged_trusted;
  return resolved.host.Str();
}

bool HasExtension(std::string_view name) {
  const std::size_t last_part = name.find_last_of("\\/:");
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && (last_part == std::string_view::npos || dot > last_part);
}

std::string FindProgram(const std::string& name, bool& judged) {
  std::string host = TryProgram(name, judged);
  if (!host.empty() || HasExtension(name)) return host;
  for (const char* extension : {".COM", ".EXE"}) {
    host = TryProgram(name + extension, judged);
    if (!host.empty()) return host;
  }
  return host;
}

// A redirection's file: nullopt when it cannot be opened; no descriptor for CON as input,
// which keeps our own standard input as it is (CON as output is the terminal).
using Opened = std::optional<platform::Fd>;

// A descriptor of the host's, or nullopt when the open failed.
Opened Using(int fd) { return fd >= 0 ? Opened(platform::Fd(fd)) : std::nullopt; }

// Opens a redirection's host file and keeps it only when it is a regular file. The open
// itself refuses a link at the name (O_NOFOLLOW: DOS has none, and one planted in a shared
// folder must not choose what the program reads or where its output goes), so no other
// process can swap one in between a check and the open. O_NONBLOCK keeps a FIFO from
// holding the open for ever; it stays set, since on a regular file it changes nothing.
platform::Fd OpenRegularFile(const char* host, int flags, struct stat& info) {
  platform::Fd fd(open(host, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.Valid() || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return fd;
}

// Started by a run that holds its banner file, we read no other file as input: not one
// that another process put at the name, nor one in a folder that has come to the folder's
// name since, nor a device.
bool IsPassedFile(const struct stat& info) {
  const platform::child_variables::PassedFile passed = platform::child_variables::HeldFile();
  if (!passed.passed) return true;
  return passed.known && info.st_dev == passed.device && info.st_ino == passed.inode;
}

Opened OpenInput(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  if (resolved.device != dos_path::Device::kNone && platform::child_variables::HeldFile().passed) {
    return std::nullopt;
  }
  switch (resolved.device) {
    case dos_path::Device::kNul:
      return Using(open("/dev/null", O_RDONLY | O_CLOEXEC));
    case dos_path::Device::kCon:
      return platform::Fd();
    case dos_path::Device::kOther:
      return std::nullopt;
    case dos_path::Device::kNone:
      break;
  }
  if (resolved.error != platform::kOk) return std::nullopt;
  struct stat info = {};
  platform::Fd fd = OpenRegularFile(resolved.host.CStr(), O_RDONLY, info);
  if (!fd.Valid()) return std::nullopt;
  if (!IsPassedFile(info)) return std::nullopt;
  return fd;
}

Opened OpenOutput(const std::string& name, bool append) {
  if (name.empty()) return std::nullopt;
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  switch (resolved.device) {
    case dos_path::Device::kNul:
      return Using(open("/dev/null", O_WRONLY | O_CLOEXEC));
    case dos_path::Device::kCon:
      return Using(open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    case dos_path::Device::kOther:
      return std::nullopt;
    case dos_path::Device::kNone:
      break;
  }
  // A missing last component is a new file in a directory that exists.
  if (resolved.error != platform::kOk && resolved.error != platform::kFileNotFound) {
    return std::nullopt;
  }
  struct stat info = {};
  platform::Fd fd =
      OpenRegularFile(resolved.host.CStr(), O_WRONLY | O_CREAT | (append ? O_APPEND : 0), info);
  // A read-only file is refused, whoever runs us: DOS knows no super-user. Without
  // O_TRUNC, such a file (or anything else refused above) is left as it was; ">" empties
  // the file only now that it is known to be ours to write.
  if (!fd.Valid() || platform::host_files::IsReadOnlyMode(info.st_mode)) return std::nullopt;
  if (!append && info.st_size != 0 && ftruncate(fd.Get(), 0) != 0) return std::nullopt;
  return fd;
}

// Puts the descriptor at standard input or output, open across the execve. The original
// stays open: it is close-on-exec, so the execve drops it.
void MoveTo(const platform::Fd& fd, int target) {
  if (!fd.Valid()) return;
  if (fd.Get() == target) {
    fcntl(target, F_SETFD, 0);
  } else {
    dup2(fd.Get(), target);
  }
}

int Main(int argc, char** argv) {
  // Options only when alone, so that no "/C" command is ever taken for one.
  const std::string_view only = argc == 2 ? argv[1] : "";
  if (only == "--help" || only == "--version") {
    if (only == "--help") {
      platform::WriteOutput(kUsage);
      platform::WriteOutput(kHelp);
    } else {
      platform::WriteOutput(kVersion);
    }
    return 0;
  }
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  std::string_view rest = text;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  const bool has_switch = rest.size() >= 2 && rest[0] == '/' && (rest[1] == 'C' || rest[1] == 'c');
  if (!has_switch) {
    platform::WriteError(kUsage);
    return kUsageExit;
  }
  rest.remove_prefix(2);

  const CommandLine line = Parse(rest);
  if (line.words.empty()) {
    platform::WriteError(kUsage);
    return kUsageExit;
  }
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  command_text = rest;
  bool judged = false;
  const std::string program = FindProgram(line.words.front(), judged);
  if (program.empty()) Fail(kNotFoundExit, kBadCommand, line.words.front());
  // Whoever could change the program (or a script's interpreter), or put another in its
  // place, would run code as this user. One the run judged so is still what it judged:
  // only this user or root could have changed it since.
  if (const std::string why =
          judged ? std::string() : platform::UntrustedHostPathWhy(program, {.program = true});
      !why.empty()) {
    Fail(kCannotRunExit, kAccessDenied, line.words.front() + " is not started: " + why);
  }

  // Inputs first, so that a missing input leaves no output file emptied for nothing; a
  // later redirection of the same stream wins, as in DOS.
  platform::Fd input;
  platform::Fd output;
  for (const Redirection& redirection : line.redirections) {
    if (redirection.direction != Direction::kInput) continue;
    Opened opened = OpenInput(redirection.name);
    if (!opened) Fail(kRedirectionExit, kFileNotFound, redirection.name);
    input = std::move(*opened);
  }
  for (const Redirection& redirection : line.redirections) {
    if (redirection.direction == Direction::kInput) continue;
    Opened opened = OpenOutput(redirection.name, redirection.direction == Direction::kAppend);
    if (!opened) Fail(kRedirectionExit, kAccessDenied, redirection.name);
    output = std::move(*opened);
  }
  MoveTo(input, STDIN_FILENO);
  MoveTo(output, STDOUT_FILENO);

  std::vector<char*> program_argv;
  program_argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < line.words.size(); ++i) {
    program_argv.push_back(const_cast<char*>(line.words[i].c_str()));
  }
  program_argv.push_back(nullptr);
  execve(program.c_str(), program_argv.data(), environ);
  Fail(kCannotRunExit, kBadCommand, line.words.front());
}

}  // namespace
}  // namespace command

int main(int argc, char** argv) { return command::Main(argc, argv); }
