// What the archiver's tests share: temporary folders, files, and running the program and
// the independent readers (Info-ZIP zip and unzip, Python's zipfile) as subprocesses.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace zipcomment::testing {

using Bytes = std::string;  // archive and comment bytes, any value

/// A folder under /tmp of its own, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/kelvo-zip-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Output {
  int exit_code = -1;
  Bytes text;
};

inline int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Runs `command` with /bin/sh, standard output captured.
inline Output Shell(const std::string& command) {
  Output output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.text.append(buffer, got);
  output.exit_code = ExitCode(pclose(pipe));
  return output;
}

/// The comment as Python's zipfile reads it, byte for byte.
inline Bytes PythonComment(const std::string& archive) {
  return Shell(
             "python3 -c 'import zipfile,sys; "
             "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).comment)' " +
             archive)
      .text;
}

/// The comment as `unzip -z` shows it: CR LF as LF, and a line end after the last line.
inline Bytes UnzipComment(const std::string& archive) {
  return Shell("unzip -zq " + archive + " 2>/dev/null").text;
}

inline Bytes AsUnzipShowsIt(const Bytes& comment) {
  Bytes shown;
  for (std::size_t i = 0; i < comment.size(); ++i) {
    if (comment[i] == '\r' && i + 1 < comment.size() && comment[i + 1] == '\n') continue;
    shown += comment[i];
  }
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  return shown;
}

struct UnzipTest {
  int exit_code = -1;
  bool no_errors = false;  // "No errors detected in compressed data"
};

inline UnzipTest TestWithUnzip(const std::string& archive) {
  const Output output = Shell("unzip -t " + archive + " 2>&1");
  return {output.exit_code, output.text.find("No errors detected") != Bytes::npos};
}

/// The program under test: in KELVO_BIN_DIR, else beside the test binary.
inline std::string ProgramPath() {
  const char* bin_dir = std::getenv("KELVO_BIN_DIR");
  if (bin_dir != nullptr && *bin_dir != '\0') return std::string(bin_dir) + "/kelvo-zipcomment";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvo-zipcomment")
      .string();
}

struct RunOptions {
  Bytes stdin_bytes;
  std::map<std::string, std::string> env = {};  // added to the environment, without DOSDRIVE_*
  std::string working_dir = "/";
  rlim_t file_size_limit = RLIM_INFINITY;
};

/// Runs the program with `args`; the result's text is its standard error.
inline Output RunProgram(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir io;
  const std::string in_path = io.path + "/stdin";
  const std::string err_path = io.path + "/stderr";
  WriteFile(in_path, options.stdin_bytes);

  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("DOSDRIVE_", 0) != 0) env_strings.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = ProgramPath();
  std::vector<std::string> arg_strings = args;
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_WRONLY);
    if (in < 0 || err < 0 || null < 0 || chdir(options.working_dir.c_str()) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    const rlimit limit = {options.file_size_limit, options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {ExitCode(status), ReadFile(err_path)};
}

/// Two text files and a binary one, and an Info-ZIP archive of them, "t.zip" in `dir`.
struct Contents {
  std::map<std::string, Bytes> files;
};

inline Contents MakeFiles(const std::string& dir) {
  Contents contents;
  Bytes text;
  for (int line = 1; line <= 2000; ++line) text += "line " + std::to_string(line) + "\r\n";
  Bytes binary;
  for (int i = 0; i < 40 * 256; ++i) binary += static_cast<char>((i * 7) & 0xFF);
  contents.files = {{"a.txt", text}, {"b.bin", binary}, {"c.txt", "short\n"}};
  std::filesystem::create_directory(dir + "/src");
  for (const auto& [name, bytes] : contents.files) WriteFile(dir + "/src/" + name, bytes);
  return contents;
}

/// Every entry extracts to what was zipped (unzip warns, exit code 1, of data in front).
inline bool EntriesIntact(const std::string& archive, const Contents& contents) {
  for (const auto& [name, bytes] : contents.files) {
    const Output output = Shell("unzip -p " + archive + " " + name + " 2>/dev/null");
    if (output.exit_code > 1 || output.text != bytes) return false;
  }
  return true;
}

/// How the archive under test is made: each writer lays out its end records its own way.
enum class Maker {
  kInfoZip,         // zip
  kInfoZip64,       // zip -fz: ZIP64 end records
  kPython,          // Python's zipfile, deflated
  kPythonEmpty,     // Python's zipfile, no entries
  kStubAdjusted,    // a self-extractor stub in front, offsets corrected by zip -A
  kStubUnadjusted,  // a stub in front, offsets counted from the archive's own start
  kStubZip64,       // a stub in front of a ZIP64 archive (zip -A cannot adjust those)
};

/// Makes `dir`/t.zip of the files of MakeFiles (already in `dir`/src) with `old_comment`
/// (Info-ZIP's zip -z stores it its own way: read the result back) and `padding` after it.
inline std::string MakeArchive(const std::string& dir, Maker maker, const Bytes& old_comment,
                               const Bytes& padding = {}) {
  const std::string archive = dir + "/t.zip";
  WriteFile(dir + "/comment", old_comment);
  WriteFile(dir + "/stub", "MZ" + Bytes(3000, '\x90'));
  WriteFile(dir + "/make.py",
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for name in sys.argv[4:]:\n"
            "        z.write(sys.argv[2] + '/' + name, name)\n"
            "    z.comment = open(sys.argv[3], 'rb').read()\n");
  const std::string files = " a.txt b.bin c.txt";
  const std::string zip = "cd " + dir + "/src && zip -q -X" + (old_comment.empty() ? "" : " -z") +
                          (maker == Maker::kInfoZip64 || maker == Maker::kStubZip64 ? " -fz" : "");
  const std::string input = " <" + dir + "/comment";
  const std::string python =
      "python3 " + dir + "/make.py " + archive + " " + dir + "/src " + dir + "/comment";
  const std::string with_stub = " && cat " + dir + "/stub " + dir + "/plain.zip >" + archive;
  std::string command;
  switch (maker) {
    case Maker::kInfoZip:
    case Maker::kInfoZip64:
      command = zip + " " + archive + files + input;
      break;
    case Maker::kPython:
      command = python + files;
      break;
    case Maker::kPythonEmpty:
      command = python;
      break;
    case Maker::kStubAdjusted:
      command = zip + " ../plain.zip" + files + input + with_stub + " && zip -qA " + archive;
      break;
    case Maker::kStubUnadjusted:
    case Maker::kStubZip64:
      command = zip + " ../plain.zip" + files + input + with_stub;
      break;
  }
  if (Shell("(" + command + ") >/dev/null 2>&1").exit_code != 0) return {};
  if (!padding.empty()) WriteFile(archive, ReadFile(archive) + padding);
  return archive;
}

}  // namespace zipcomment::testing
