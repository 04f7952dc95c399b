// kelvo-command: the command interpreter that COMSPEC names. It takes "/C" and one
// command line, sets up the command's redirections and then becomes the program itself
// (execve), so that no third process runs and the exit code is the program's own. No
// host shell is ever involved: a name is only ever looked up as a path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_path.h"

extern char** environ;

namespace command {
namespace {

namespace dos_path = platform::dos_path;

constexpr std::string_view kUsage =
    "Usage: kelvo-command /C program [arguments] [<input] [>output | >>output]\n";
constexpr std::string_view kBadCommand = "Bad command or file name\n";
constexpr std::string_view kFileNotFound = "File not found\n";
constexpr std::string_view kAccessDenied = "Access denied\n";
constexpr int kFailureExit = 1;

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

void Say(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

[[noreturn]] void Fail(std::string_view message) {
  Say(message);
  std::exit(kFailureExit);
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

bool IsExecutableFile(const std::string& host) {
  struct stat info = {};
  return stat(host.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(host.c_str(), X_OK) == 0;
}

// The host path of the program, empty when there is none to run.
std::string TryProgram(const std::string& name) {
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  if (resolved.error != 0 || resolved.device != dos_path::Device::kNone) return std::string();
  if (!IsExecutableFile(resolved.host.Str())) return std::string();
  return resolved.host.Str();
}

bool HasExtension(std::string_view name) {
  const std::size_t last_part = name.find_last_of("\\/:");
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && (last_part == std::string_view::npos || dot > last_part);
}

std::string FindProgram(const std::string& name) {
  std::string host = TryProgram(name);
  if (!host.empty() || HasExtension(name)) return host;
  for (const char* extension : {".COM", ".EXE"}) {
    host = TryProgram(name + extension);
    if (!host.empty()) return host;
  }
  return host;
}

// A descriptor for the redirection's file, -1 when it cannot be opened. CON is the
// terminal for output and standard input itself (kept as it is) for input.
constexpr int kKeepStandardInput = -2;

int OpenInput(const std::string& name) {
  if (name.empty()) return -1;
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  switch (resolved.device) {
    case dos_path::Device::kNul:
      return open("/dev/null", O_RDONLY | O_CLOEXEC);
    case dos_path::Device::kCon:
      return kKeepStandardInput;
    case dos_path::Device::kOther:
      return -1;
    case dos_path::Device::kNone:
      break;
  }
  if (resolved.error != 0) return -1;
  const int fd = open(resolved.host.CStr(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat info = {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenOutput(const std::string& name, bool append) {
  if (name.empty()) return -1;
  const dos_path::Resolved resolved = dos_path::Resolve(name);
  switch (resolved.device) {
    case dos_path::Device::kNul:
      return open("/dev/null", O_WRONLY | O_CLOEXEC);
    case dos_path::Device::kCon:
      return open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    case dos_path::Device::kOther:
      return -1;
    case dos_path::Device::kNone:
      break;
  }
  // 2: the directory exists and the file is new.
  if (resolved.error != 0 && resolved.error != 2) return -1;
  const char* host = resolved.host.CStr();
  struct stat info = {};
  const bool exists = lstat(host, &info) == 0;
  if (exists && S_ISLNK(info.st_mode)) {
    // Someone else's link must not send our output elsewhere: ">" replaces the link by a
    // file of ours, ">>" refuses it (O_NOFOLLOW below, which also closes the race).
    if (append) return -1;
    if (unlink(host) != 0) return -1;
  } else if (exists && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) {
    // A read-only file is refused, whoever runs us: DOS knows no super-user.
    return -1;
  }
  const int fd = open(
      host, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
  if (fd < 0) return -1;
  // Emptied only now, after the open made sure it is no link, and only a plain file.
  if (!append && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Puts the descriptor at standard input or output, open across the execve.
void MoveTo(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
    return;
  }
  dup2(fd, target);
  close(fd);
}

int Main(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  std::string_view rest = text;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (rest.size() < 2 || rest[0] != '/' || (rest[1] != 'C' && rest[1] != 'c')) Fail(kUsage);
  rest.remove_prefix(2);

  const CommandLine line = Parse(rest);
  if (line.words.empty()) Fail(kUsage);
  const std::string program = FindProgram(line.words.front());
  if (program.empty()) Fail(kBadCommand);

  // Inputs first, so that a missing input leaves no output file emptied for nothing; a
  // later redirection of the same stream wins, as in DOS.
  int input_fd = kKeepStandardInput;
  int output_fd = -1;
  for (const Redirection& redirection : line.redirections) {
    if (redirection.direction != Direction::kInput) continue;
    const int fd = OpenInput(redirection.name);
    if (fd == -1) Fail(kFileNotFound);
    if (input_fd >= 0) close(input_fd);
    input_fd = fd;
  }
  for (const Redirection& redirection : line.redirections) {
    if (redirection.direction == Direction::kInput) continue;
    const int fd = OpenOutput(redirection.name, redirection.direction == Direction::kAppend);
    if (fd < 0) Fail(kAccessDenied);
    if (output_fd >= 0) close(output_fd);
    output_fd = fd;
  }
  if (input_fd >= 0) MoveTo(input_fd, STDIN_FILENO);
  if (output_fd >= 0) MoveTo(output_fd, STDOUT_FILENO);

  std::vector<char*> program_argv;
  program_argv.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < line.words.size(); ++i) {
    program_argv.push_back(const_cast<char*>(line.words[i].c_str()));
  }
  program_argv.push_back(nullptr);
  execve(program.c_str(), program_argv.data(), environ);
  Fail(kBadCommand);
}

}  // namespace
}  // namespace command

int main(int argc, char** argv) { return command::Main(argc, argv); }
