// DOS sharing between processes: the first open is held by a forked process, the second
// is made here, on host paths.
#include "platform/sharing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace {

using platform::Access;
using platform::HostHandle;
using platform::Sharing;

struct TempDir : platform::testing::TempDir {
  TempDir() : platform::testing::TempDir("kelvo-sharing-") {}
};

std::string MakeFile(const TempDir& dir, const char* name, mode_t mode) {
  const std::string path = dir / name;
  platform::testing::WriteFile(path, "DATA\r\n", mode);
  return path;
}

struct Mode {
  Access access;
  Sharing sharing;
  const char* name;
};

// In the order of the table's rows and columns.
constexpr std::array<Mode, 15> kModes = {{
    {Access::kRead, Sharing::kCompatibility, "compat R"},
    {Access::kWrite, Sharing::kCompatibility, "compat W"},
    {Access::kReadWrite, Sharing::kCompatibility, "compat RW"},
    {Access::kRead, Sharing::kDenyAll, "deny-all R"},
    {Access::kWrite, Sharing::kDenyAll, "deny-all W"},
    {Access::kReadWrite, Sharing::kDenyAll, "deny-all RW"},
    {Access::kRead, Sharing::kDenyWrite, "deny-write R"},
    {Access::kWrite, Sharing::kDenyWrite, "deny-write W"},
    {Access::kReadWrite, Sharing::kDenyWrite, "deny-write RW"},
    {Access::kRead, Sharing::kDenyRead, "deny-read R"},
    {Access::kWrite, Sharing::kDenyRead, "deny-read W"},
    {Access::kReadWrite, Sharing::kDenyRead, "deny-read RW"},
    {Access::kRead, Sharing::kDenyNone, "deny-none R"},
    {Access::kWrite, Sharing::kDenyNone, "deny-none W"},
    {Access::kReadWrite, Sharing::kDenyNone, "deny-none RW"},
}};

// The DOS sharing table as Ralf Brown's Interrupt List gives it (table 01403): the row is
// the first open, the column the second. Y succeeds; N and C fail (C through the critical
// error handler); 1 and 2 succeed only on a read-only file.
constexpr std::array<const char*, 15> kDosTable = {
    "YYYNNN1NNNNN1NN",  // compat R
    "YYYNNNNNNNNNNNN",  // compat W
    "YYYNNNNNNNNNNNN",  // compat RW
    "CCCNNNNNNNNNNNN",  // deny-all R
    "CCCNNNNNNNNNNNN",  // deny-all W
    "CCCNNNNNNNNNNNN",  // deny-all RW
    "2CCNNNYNNNNNYNN",  // deny-write R
    "CCCNNNNNNYNNYNN",  // deny-write W
    "CCCNNNNNNNNNYNN",  // deny-write RW
    "CCCNNNNYNNNNNYN",  // deny-read R
    "CCCNNNNNNNYNNYN",  // deny-read W
    "CCCNNNNNNNNNNYN",  // deny-read RW
    "2CCNNNYYYNNNYYY",  // deny-none R
    "CCCNNNNNNYYYYYY",  // deny-none W
    "CCCNNNNNNNNNYYY",  // deny-none RW
};

// A process that opens the file and holds it until released.
class Holder {
 public:
  Holder(const std::string& path, const Mode& mode) {
    int status_pipe[2];
    int release_pipe[2];
    if (pipe(status_pipe) != 0 || pipe(release_pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(status_pipe[0]);
      close(release_pipe[1]);
      HostHandle handle;
      const char code = static_cast<char>(
          platform::host_files::OpenFile(path.c_str(), mode.access, mode.sharing, 0, handle));
      if (write(status_pipe[1], &code, 1) != 1) _exit(2);
      char ignored;
      while (read(release_pipe[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(status_pipe[1]);
    close(release_pipe[0]);
    release_fd_ = release_pipe[1];
    char code = -1;
    if (read(status_pipe[0], &code, 1) == 1) open_code_ = code;
    close(status_pipe[0]);
  }
  ~Holder() { Release(); }
  int OpenCode() const { return open_code_; }
  void Release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  int open_code_ = -1;
};

struct Outcome {
  int code;
  int extended;
};

Outcome OpenAndClose(const std::string& path, const Mode& mode) {
  platform::errors::SetExtended(0);
  HostHandle handle;
  const int code =
      platform::host_files::OpenFile(path.c_str(), mode.access, mode.sharing, 0, handle);
  const Outcome outcome = {code, code == platform::kOk ? 0 : platform::ExtendedError()};
  platform::host_files::CloseHandle(handle);
  return outcome;
}

bool Writes(const Mode& mode) { return mode.access != Access::kRead; }

TEST(Sharing, DosTableWithTheFirstOpenInAnotherProcess) {
  TempDir dir;
  for (const bool read_only : {false, true}) {
    const std::string path =
        MakeFile(dir, read_only ? "ro.dat" : "rw.dat", read_only ? 0444 : 0644);
    for (std::size_t row = 0; row < kModes.size(); ++row) {
      SCOPED_TRACE(std::string(read_only ? "read-only file, " : "") + "first " + kModes[row].name);
      Holder holder(path, kModes[row]);
      if (read_only && Writes(kModes[row])) {
        EXPECT_EQ(holder.OpenCode(), platform::kAccessDenied);
        continue;
      }
      ASSERT_EQ(holder.OpenCode(), platform::kOk);
      for (std::size_t column = 0; column < kModes.size(); ++column) {
        SCOPED_TRACE(std::string("second ") + kModes[column].name);
        const Outcome outcome = OpenAndClose(path, kModes[column]);
        if (read_only && Writes(kModes[column])) {
          // Refused for the attribute, not for the holder: no waiting would help.
          EXPECT_EQ(outcome.code, platform::kAccessDenied);
          EXPECT_EQ(outcome.extended, platform::kAccessDenied);
          continue;
        }
        const char cell = kDosTable[row][column];
        const bool succeeds = cell == 'Y' || (read_only && (cell == '1' || cell == '2'));
        if (succeeds) {
          EXPECT_EQ(outcome.code, platform::kOk);
        } else {
          EXPECT_EQ(outcome.code, platform::kAccessDenied);
          EXPECT_EQ(outcome.extended, platform::kSharingViolation);
        }
      }
    }
  }
}

// Compatibility and deny-none opens exclude each other. Processes that open at the same
// moment must never both have the file: each holder leaves a mark naming its kind and
// looks for a mark of the other kind while it holds the file.
TEST(Sharing, RacingOpensNeverBothHoldTheFile) {
  TempDir dir;
  const std::string path = MakeFile(dir, "shared.dat", 0644);
  const std::string marks = dir.Path() + "/marks";
  ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
  constexpr int kWorkers = 8;
  constexpr int kRounds = 150;
  std::array<pid_t, kWorkers> workers{};
  for (int w = 0; w < kWorkers; ++w) {
    workers[w] = fork();
    if (workers[w] != 0) continue;
    const bool compat = w % 2 == 0;
    const Mode& mode = kModes[compat ? 2 : 14];
    const std::string own = marks + (compat ? "/c" : "/n") + std::to_string(getpid());
    const char other = compat ? 'n' : 'c';
    int held = 0;
    for (int round = 0; round < kRounds; ++round) {
      HostHandle handle;
      if (platform::host_files::OpenFile(path.c_str(), mode.access, mode.sharing, 0, handle) != 0) {
        continue;
      }
      ++held;
      close(open(own.c_str(), O_WRONLY | O_CREAT, 0644));
      for (const auto& entry : std::filesystem::directory_iterator(marks)) {
        if (entry.path().filename().string()[0] == other) _exit(1);
      }
      unlink(own.c_str());
      platform::host_files::CloseHandle(handle);
    }
    _exit(held > 0 ? 0 : 2);
  }
  // One kind may keep the file for a long run of rounds; that the other kind gets its
  // turn at all is not what this test is about.
  int holders = 0;
  for (const pid_t worker : workers) {
    int status = -1;
    waitpid(worker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "two kinds held the file at once";
    if (WEXITSTATUS(status) == 0) ++holders;
  }
  EXPECT_GT(holders, 0);
}

TEST(Sharing, HoldEndsWithTheHolder) {
  TempDir dir;
  const std::string path = MakeFile(dir, "log.txt", 0644);
  const Mode deny_all = kModes[5];
  const Mode probe = kModes[2];  // read-write, compatibility: the log writer's probe
  Holder holder(path, deny_all);
  ASSERT_EQ(holder.OpenCode(), platform::kOk);
  EXPECT_EQ(OpenAndClose(path, probe).code, platform::kAccessDenied);
  holder.Release();
  EXPECT_EQ(OpenAndClose(path, probe).code, platform::kOk);
  // And the probe's own locks went with its close.
  Holder next(path, deny_all);
  EXPECT_EQ(next.OpenCode(), platform::kOk);
}

TEST(Sharing, OpensWithinOneProcessFollowTheSameTable) {
  TempDir dir;
  const std::string path = MakeFile(dir, "data.dat", 0644);
  HostHandle first;
  ASSERT_EQ(
      platform::host_files::OpenFile(path.c_str(), Access::kWrite, Sharing::kDenyWrite, 0, first),
      platform::kOk);
  EXPECT_GE(first.lock_fd, 0);  // a write-only open holds its locks on a reader
  EXPECT_EQ(OpenAndClose(path, kModes[12]).code, platform::kOk);            // deny-none R
  EXPECT_EQ(OpenAndClose(path, kModes[13]).code, platform::kAccessDenied);  // deny-none W
  EXPECT_EQ(platform::host_files::CloseHandle(first), platform::kOk);
  EXPECT_EQ(OpenAndClose(path, kModes[13]).code, platform::kOk);
}

TEST(Sharing, DirectoryAndMissingFile) {
  TempDir dir;
  EXPECT_EQ(OpenAndClose(dir.Path(), kModes[0]).code, platform::kAccessDenied);
  EXPECT_EQ(platform::ExtendedError(), platform::kAccessDenied);
  EXPECT_EQ(OpenAndClose(dir.Path(), kModes[2]).code, platform::kAccessDenied);
  EXPECT_EQ(OpenAndClose(dir.Path() + "/missing", kModes[0]).code, platform::kFileNotFound);
}

}  // namespace
