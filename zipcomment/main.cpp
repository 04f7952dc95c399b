// kelvo-zipcomment: stands in for the archiver. Sets a ZIP archive's comment in place.
//
//   kelvo-zipcomment [-Z] [-k] ARCHIVE
//   kelvo-zipcomment --help | --version
//
//   -Z  replace the comment with all of standard input, byte for byte, up to end of file
//   -k  keep the archive's modification time
//
// With KELVO_REPORT_FLUSHES set (not empty), a successful -Z ends with the line
// "kelvo-zipcomment: flushes: N" on standard error, for the benchmark.
//
// ARCHIVE is a DOS path, taken whole. Without -Z the archive's end records are checked and
// nothing is written. Exit code 0 on success, with a warning line on standard error when
// bsdtar will read the archive worse, not finding the end record; 2 for a bad command line;
// 1 with one line on standard error, naming the archive, when the comment or the archive is
// refused or a write fails, the archive then left as it was. SIGTERM, SIGHUP and SIGINT wait
// while the archive is written, and one that came meanwhile ends the process right after,
// killed by that signal, the archive holding its new comment (or its old one, where the
// write failed).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/stops.h"
#include "zipcomment/zip_comment.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "Usage: kelvo-zipcomment [-Z] [-k] ARCHIVE\n"
    "Sets the comment of the ZIP archive ARCHIVE (a DOS path) in place.\n"
    "\n"
    "  -Z         replace the comment with all of standard input, byte for byte\n"
    "  -k         keep the archive's modification time\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Without -Z the archive's end records are only checked. Exit code 0 on success, 2 for a\n"
    "bad command line, 1 with one line on standard error when the archive is left as it was.\n";

// Set for the benchmark: one line on standard error with the flushes the write took.
constexpr const char kReportFlushesVariable[] = "KELVO_REPORT_FLUSHES";

// The archive's DOS path makes the line CP437 text, shown in the terminal's character set.
int Refuse(const std::string& message, int exit_code = kExitFailure) {
  platform::ReportLine("kelvo-zipcomment: " + message);
  return exit_code;
}

int Usage(const std::string& message) {
  return Refuse(message + " (usage: kelvo-zipcomment [-Z] [-k] ARCHIVE)", kExitUsage);
}

// Standard input up to one byte more than a comment can hold, enough to refuse it. The
// buffer grows with what arrives: a banner takes a few KB, and this program starts once
// per archive, so every page it need not touch counts.
bool ReadComment(std::vector<std::uint8_t>& comment, int& read_error) {
  constexpr std::size_t kLimit = zipcomment::kMaxCommentSize + 1;
  constexpr std::size_t kFirstRead = 4096;
  comment.clear();
  std::size_t size = 0;
  while (size < kLimit) {
    if (size == comment.size()) comment.resize(std::min(kLimit, std::max(kFirstRead, 2 * size)));
    const ssize_t got = read(STDIN_FILENO, comment.data() + size, comment.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_error = errno;
      return false;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  comment.resize(size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool set_comment = false;
  bool keep_mtime = false;
  int index = 1;
  for (; index < argc && argv[index][0] == '-'; ++index) {
    const std::string_view option = argv[index];
    // Among the options, before anything is read or touched.
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--version") {
      std::fputs("kelvo-zipcomment " KELVO_VERSION "\n", stdout);
      return 0;
    }
    if (option == "-Z") {
      set_comment = true;
    } else if (option == "-k") {
      keep_mtime = true;
    } else {
      return Usage("unknown option " + std::string(option));
    }
  }
  if (index == argc) return Usage("no archive named");
  const std::string dos_path = argv[index];
  if (index + 1 < argc) {
    return Usage("unexpected argument after the archive: " + std::string(argv[index + 1]));
  }

  // The comment is read whole and checked before the archive is touched.
  std::vector<std::uint8_t> comment;
  if (set_comment) {
    int read_error = 0;
    if (!ReadComment(comment, read_error)) {
      return Refuse(dos_path + ": cannot read the comment from standard input (" +
                    std::strerror(read_error) + ")");
    }
    const zipcomment::Result checked = zipcomment::CheckComment(comment);
    if (checked.status != zipcomment::Status::kOk) {
      return Refuse(dos_path + ": " + zipcomment::Describe(checked));
    }
  }

  const platform::dos_path::Resolved resolved = platform::dos_path::Resolve(dos_path);
  if (resolved.device != platform::dos_path::Device::kNone) {
    return Refuse(dos_path + ": not a regular file");
  }
  if (resolved.error == platform::kFileNotFound) return Refuse(dos_path + ": no such file");
  if (resolved.error != 0) return Refuse(dos_path + ": path not found");

  // A file size limit makes a write fail with EFBIG instead of killing the process before
  // it can undo what it wrote.
  signal(SIGXFSZ, SIG_IGN);
  zipcomment::Outcome outcome;
  zipcomment::Result result;
  if (set_comment) {
    // A caught stop waits for the write to end: the archive is left old or new.
    const platform::StopHold hold;
    result = zipcomment::ReplaceComment(resolved.host.Str(), comment, keep_mtime, {}, &outcome);
  } else {
    result = zipcomment::CheckArchive(resolved.host.Str());
  }
  if (result.status != zipcomment::Status::kOk) {
    return Refuse(dos_path + ": " + zipcomment::Describe(result));
  }
  // Written all the same: the format allows it, and the other readers read it.
  if (const std::string warning = zipcomment::BsdtarWarning(outcome); !warning.empty()) {
    platform::ReportLine("kelvo-zipcomment: " + dos_path + ": warning: " + warning);
  }
  const char* report = std::getenv(kReportFlushesVariable);
  if (set_comment && report != nullptr && *report != '\0') {
    std::fprintf(stderr, "kelvo-zipcomment: flushes: %d\n", outcome.flushes);
  }
  return 0;
}
