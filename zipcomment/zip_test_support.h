// What the archiver's tests share: running the program and the independent readers
// (Info-ZIP zip and unzip, 7-Zip, bsdtar, Python's zipfile) as subprocesses, and archives
// made by other writers.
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

#include "platform/test_support.h"

extern char** environ;

namespace zipcomment::testing {

using Bytes = std::string;  // archive and comment bytes, any value

using platform::testing::TempDir;
using platform::testing::WriteFile;

/// The whole file; empty when it cannot be read.
inline Bytes FileBytes(const std::string& path) {
  return platform::testing::ReadFile(path).value_or(Bytes());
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
  TempDir io("kelvo-zip-");
  const std::string in_path = io.Path() + "/stdin";
  const std::string err_path = io.Path() + "/stderr";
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
  return {ExitCode(status), FileBytes(err_path)};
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
  if (!padding.empty()) WriteFile(archive, FileBytes(archive) + padding);
  return archive;
}

// Archives built byte by byte, so that a test shows the layout its fault needs.

inline void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
inline void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  Put16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
  Put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}
inline void Put64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  Put32(bytes, at, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
  Put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}
inline void Add16(Bytes& bytes, std::uint16_t value) {
  bytes.append(2, '\0');
  Put16(bytes, bytes.size() - 2, value);
}
inline void Add32(Bytes& bytes, std::uint32_t value) {
  bytes.append(4, '\0');
  Put32(bytes, bytes.size() - 4, value);
}
inline void Add64(Bytes& bytes, std::uint64_t value) {
  bytes.append(8, '\0');
  Put64(bytes, bytes.size() - 8, value);
}

inline std::uint32_t Crc32(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// An archive of stored entries, written as a ZIP writer lays it out.
struct Layout {
  Bytes stub = {};              // data in front, a self-extractor
  bool adjust_offsets = false;  // the offsets count the stub (as after `zip -A`)
  bool zip64 = false;
  int entries = 2;
  Bytes comment = {};
  Bytes padding = {};        // after the comment
  Bytes entry_comment = {};  // of the first entry in the central directory: moves the end
  Bytes last_data = {};      // stored in the last entry instead of its own text
};

struct Built {
  Bytes bytes;
  std::size_t cd_start = 0;
  std::size_t zip64_record = 0;
  std::size_t locator = 0;
  std::size_t end_record = 0;
};

inline Built Build(const Layout& layout) {
  Built built;
  Bytes& out = built.bytes;
  out = layout.stub;
  const std::size_t shift = layout.adjust_offsets ? 0 : layout.stub.size();
  Bytes central;
  for (int entry = 0; entry < layout.entries; ++entry) {
    const Bytes name = "file" + std::to_string(entry) + ".txt";
    const Bytes data = entry + 1 == layout.entries && !layout.last_data.empty()
                           ? layout.last_data
                           : "contents of " + name + "\r\n";
    const std::size_t local_offset = out.size() - shift;
    Add32(out, 0x04034b50);
    for (std::uint16_t field : {10, 0, 0, 0, 0x21}) Add16(out, field);  // version .. date
    Add32(out, Crc32(data));
    Add32(out, static_cast<std::uint32_t>(data.size()));
    Add32(out, static_cast<std::uint32_t>(data.size()));
    Add16(out, static_cast<std::uint16_t>(name.size()));
    Add16(out, 0);
    out += name + data;

    Add32(central, 0x02014b50);
    for (std::uint16_t field : {20, 10, 0, 0, 0, 0x21}) Add16(central, field);
    Add32(central, Crc32(data));
    Add32(central, static_cast<std::uint32_t>(data.size()));
    Add32(central, static_cast<std::uint32_t>(data.size()));
    const Bytes entry_comment = entry == 0 ? layout.entry_comment : Bytes();
    Add16(central, static_cast<std::uint16_t>(name.size()));
    Add16(central, 0);  // extra field
    Add16(central, static_cast<std::uint16_t>(entry_comment.size()));
    for (std::uint16_t field : {0, 0}) Add16(central, field);  // disk, internal attributes
    Add32(central, 0);
    Add32(central, static_cast<std::uint32_t>(local_offset));
    central += name + entry_comment;
  }
  built.cd_start = out.size();
  const std::size_t cd_offset = out.size() - shift;
  out += central;
  const auto entries = static_cast<std::uint16_t>(layout.entries);
  if (layout.zip64) {
    built.zip64_record = out.size();
    Add32(out, 0x06064b50);
    Add64(out, 44);
    Add16(out, 45);
    Add16(out, 45);
    Add32(out, 0);
    Add32(out, 0);
    Add64(out, entries);
    Add64(out, entries);
    Add64(out, central.size());
    Add64(out, cd_offset);
    built.locator = out.size();
    Add32(out, 0x07064b50);
    Add32(out, 0);
    Add64(out, built.zip64_record - shift);
    Add32(out, 1);
  }
  built.end_record = out.size();
  Add32(out, 0x06054b50);
  Add16(out, 0);
  Add16(out, 0);
  Add16(out, layout.zip64 ? 0xFFFF : entries);
  Add16(out, layout.zip64 ? 0xFFFF : entries);
  Add32(out, layout.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  Add32(out, layout.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
  Add16(out, static_cast<std::uint16_t>(layout.comment.size()));
  out += layout.comment + layout.padding;
  return built;
}

}  // namespace zipcomment::testing
