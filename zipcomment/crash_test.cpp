// The edit stopped after each of its write steps, as by a kill or a power loss once the
// step is on disk: every entry must stay readable, and no state may be one that
// backward-searching readers misread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "zipcomment/zip_comment.h"
#include "zipcomment/zip_test_support.h"

namespace zipcomment::testing {
namespace {

constexpr int kLastStep = 4;  // the most an edit takes: room, length field, bytes, cut

std::span<const std::uint8_t> AsSpan(const Bytes& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Runs the edit in a child process that ends right after `stop_after_step` with code 0;
// the child's exit code is 100 + the edit's status when it returns without that step.
int EditInChild(const std::string& archive, const Bytes& comment, int stop_after_step,
                rlim_t file_size_limit = RLIM_INFINITY) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit = {file_size_limit, file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    const Result result = ReplaceComment(archive, AsSpan(comment), false, [&](int step) {
      if (step == stop_after_step) _exit(0);
    });
    _exit(100 + static_cast<int>(result.status));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ExitCode(status);
}

Bytes Lines(std::size_t size, char fill) {
  Bytes text;
  while (text.size() < size) text += Bytes(60, fill) + "\r\n";
  text.resize(size);
  return text;
}

TEST(ReplaceComment, EveryStepLeavesEveryEntryReadable) {
  struct Case {
    const char* name;
    Maker maker;
    Bytes old_comment;
    Bytes new_comment;
    Bytes padding = {};
  };
  const Case cases[] = {
      {"shorter", Maker::kInfoZip, Lines(3000, 'o'), "new banner\r\n"},
      {"same length", Maker::kPython, Lines(500, 'o'), Lines(500, 'n')},
      {"same length, padded", Maker::kPython, Lines(500, 'o'), Lines(500, 'n'), Bytes(64, '\x1A')},
      {"longer", Maker::kInfoZip, "old\n", Lines(3000, 'n')},
      {"no old comment", Maker::kInfoZip, "", Lines(200, 'n')},
      {"to empty", Maker::kPython, Lines(500, 'o'), ""},
      {"shorter, padded", Maker::kPython, Lines(500, 'o'), "new", Bytes(100, '\x1A')},
      {"longer, padded", Maker::kPython, "old", Lines(500, 'n'), Bytes(100, '\0')},
      {"zip64, longer", Maker::kInfoZip64, "old\n", Lines(1000, 'n')},
      {"zip64, shorter", Maker::kInfoZip64, Lines(1000, 'o'), "new"},
      {"stub, longer", Maker::kStubUnadjusted, "old\n", Lines(1000, 'n')},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Contents contents = MakeFiles(dir.path);
    const std::string archive = MakeArchive(dir.path, c.maker, c.old_comment, c.padding);
    ASSERT_FALSE(archive.empty());
    const Bytes original = ReadFile(archive);
    const UnzipTest before = TestWithUnzip(archive);
    ASSERT_TRUE(before.no_errors);
    // As stored: Info-ZIP drops the old comment's last line end.
    const Bytes old_stored = PythonComment(archive);
    const std::size_t old_size = old_stored.size();

    const bool longer = c.new_comment.size() > old_size;
    const bool same_length = c.new_comment.size() == old_size;
    for (int step = 1; step <= kLastStep; ++step) {
      SCOPED_TRACE(std::string(c.name) + ", stopped after step " + std::to_string(step));
      WriteFile(archive, original);
      const int stopped = EditInChild(archive, c.new_comment, step);
      if (stopped == 100 + static_cast<int>(Status::kOk)) {
        // The edit was done before it came to this step: it has no more.
        EXPECT_GT(step, 1);
        break;
      }
      ASSERT_EQ(stopped, 0);

      const UnzipTest after = TestWithUnzip(archive);
      EXPECT_EQ(after.exit_code, before.exit_code);
      EXPECT_TRUE(after.no_errors);
      EXPECT_TRUE(EntriesIntact(archive, contents));
      // The comment is the old one until its new bytes and length both stand; a longer
      // one counts its room of zeros in between.
      const int new_from_step = longer ? 3 : same_length ? 1 : 2;
      if (step >= new_from_step) {
        EXPECT_EQ(PythonComment(archive), c.new_comment);
      } else if (longer && step == 2) {
        EXPECT_TRUE(PythonComment(archive) ==
                    old_stored + Bytes(c.new_comment.size() - old_size, '\0'));
      }

      // Every state is one that this program accepts and finishes when run again.
      const Result check = CheckArchive(archive);
      EXPECT_EQ(check.status, Status::kOk) << Describe(check);
      const Result redo = ReplaceComment(archive, AsSpan(c.new_comment), false);
      EXPECT_EQ(redo.status, Status::kOk) << Describe(redo);
      EXPECT_EQ(PythonComment(archive), c.new_comment);
      EXPECT_TRUE(EntriesIntact(archive, contents));
      // Stopped before the cut, the comment is already the new one and is not written
      // again: what stands behind it is only padding (zeros or the transfer's own).
      const Bytes redone = ReadFile(archive);
      const std::size_t end = original.size() - c.padding.size() - old_size + c.new_comment.size();
      ASSERT_GE(redone.size(), end);
      EXPECT_TRUE(std::all_of(redone.begin() + end, redone.end(),
                              [](char byte) { return byte == '\x1A' || byte == '\0'; }));
    }
  }
}

TEST(ReplaceComment, UndoesAWriteThatFails) {
  // The file may not grow: writing a longer comment fails part way, with EFBIG.
  TempDir dir;
  const Contents contents = MakeFiles(dir.path);
  const std::string archive = MakeArchive(dir.path, Maker::kInfoZip, "old\n", Bytes(3, '\x1A'));
  const Bytes original = ReadFile(archive);
  EXPECT_EQ(EditInChild(archive, Lines(5000, 'n'), 0, original.size() + 100),
            100 + static_cast<int>(Status::kWriteFailed));
  EXPECT_EQ(ReadFile(archive), original);
}

}  // namespace
}  // namespace zipcomment::testing
