#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/child_variables.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace {

namespace fs = std::filesystem;

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    env_.Set("DOSDRIVE_C", temp_.Path());
    fs::create_directory(temp_ / "TEMP");
  }
  void TearDown() override { platform::ReleaseFileName(); }

  /// A child that takes the name, says so through a pipe, then keeps it while it writes
  /// `marker` slowly, and ends with or without giving the name up.
  pid_t HolderChild(const std::string& marker, bool release) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      if (platform::HoldFileName(kName) != platform::kOk) _exit(2);
      const char byte = 'h';
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      platform::SleepMilliseconds(200);
      platform::testing::WriteFile(marker, "done");
      if (release) platform::ReleaseFileName();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool told = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return told ? child : -1;
  }

  /// While this process holds a name, a child asks for `name`: it must get it only after
  /// the parent has let go.
  void ExpectChildWaitsForRelease(const char* name) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool got_it = platform::HoldFileName(name) == platform::kOk;
      _exit(got_it && fs::exists(temp_ / "released") ? 0 : 1);
    }
    platform::SleepMilliseconds(100);
    platform::testing::WriteFile(temp_ / "released", "");
    platform::ReleaseFileName();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  static constexpr const char* kName = "C:\\TEMP\\BANNER$$.TMP";
  platform::testing::TempDir temp_{"kelvo_hold_test."};
  platform::testing::ScopedEnvironment env_;
};

TEST_F(HoldTest, WaitsWhileAnotherProcessHoldsTheName) {
  struct Case {
    const char* name;
    bool holder_releases;  // false: the holder ends while it holds the name
  };
  for (const Case c : {Case{"given up", true}, Case{"its holder ends", false}}) {
    SCOPED_TRACE(c.name);
    const std::string marker = temp_ / (std::string("marker-") + (c.holder_releases ? "r" : "e"));
    const pid_t child = HolderChild(marker, c.holder_releases);
    ASSERT_GT(child, 0);
    EXPECT_EQ(platform::HoldFileName(kName), platform::kOk);
    // Held only once the holder was through with it.
    EXPECT_TRUE(fs::exists(marker));
    platform::ReleaseFileName();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(HoldTest, TheFileComingAndGoingDoesNotEndTheHold) {
  ASSERT_EQ(platform::HoldFileName(kName), platform::kOk);
  // What a composition and the archive loop do to the file while the name is held.
  platform::testing::WriteFile(temp_ / "TEMP/BANNER$$.TMP", "one");
  fs::remove(temp_ / "TEMP/BANNER$$.TMP");
  platform::testing::WriteFile(temp_ / "TEMP/BANNER$$.TMP", "two");
  // The name is still held.
  ExpectChildWaitsForRelease(kName);
}

TEST_F(HoldTest, NoFolderNothingToHold) {
  EXPECT_EQ(platform::HoldFileName("C:\\NODIR\\BANNER$$.TMP"), platform::kPathNotFound);
  EXPECT_EQ(platform::HoldFileName("C:\\NODIR\\DEEPER\\BANNER$$.TMP"), platform::kPathNotFound);
  // A device stands in every folder and needs no hold.
  EXPECT_EQ(platform::HoldFileName("C:\\TEMP\\NUL"), platform::kOk);
}

TEST_F(HoldTest, TheFolderIsLookedUpLikeAnyPath) {
  platform::testing::WriteFile(temp_ / "FILE.TXT", "x");
  fs::create_directory(temp_ / "lower");
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {
      {"C:\\temp\\banner$$.tmp", platform::kOk},
      {"C:\\LOWER\\BANNER$$.TMP", platform::kOk},
      {"C:\\LOWER\\", platform::kOk},  // no name: the folder's parent holds it
      {"C:\\TEMP\\NUL.TMP", platform::kOk},
      {"C:\\NODIR\\NUL", platform::kPathNotFound},  // a device only in a folder that exists
      {"C:\\FILE.TXT\\BANNER$$.TMP", platform::kPathNotFound},
      {"C:\\NUL\\BANNER$$.TMP", platform::kPathNotFound},
      {"C:\\TEMP\\B*.TMP", platform::kPathNotFound},
      {"Q:\\TEMP\\BANNER$$.TMP", platform::kPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::HoldFileName(c.name), c.code);
    platform::ReleaseFileName();
  }
}

TEST_F(HoldTest, ANameFoundByCaseHoldsItsOwnFolder) {
  fs::create_directory(temp_ / "lower");
  ASSERT_EQ(platform::HoldFileName("C:\\LOWER\\BANNER$$.TMP"), platform::kOk);
  ExpectChildWaitsForRelease("C:\\lower\\other.tmp");
}

TEST_F(HoldTest, LeavesTheFolderAsItFoundIt) {
  ASSERT_EQ(platform::HoldFileName(kName), platform::kOk);
  platform::ReleaseFileName();
  EXPECT_TRUE(fs::is_empty(temp_ / "TEMP"));
}

TEST_F(HoldTest, ARunKeepsItsLockFileBetweenArchivesAndOthersTakeTurns) {
  const fs::path lock = temp_ / "TEMP/.kelvo-hold.lock";
  ASSERT_EQ(platform::HoldFileName(kName), platform::kOk);
  platform::LetGoOfFileName();
  EXPECT_TRUE(fs::exists(lock)) << "kept for the next archive";
  // Between two archives another run takes the name at once, and deletes the lock file as it
  // ends; this run's next hold takes a lock file at the name anew.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    const bool held = platform::HoldFileName(kName) == platform::kOk;
    platform::ReleaseFileName();
    _exit(held && !fs::exists(lock) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(platform::HoldFileName(kName), platform::kOk);
  EXPECT_TRUE(fs::exists(lock));
  ExpectChildWaitsForRelease(kName);

  // A run that ends while another holds the name leaves the lock file to that one.
  ASSERT_EQ(platform::HoldFileName(kName), platform::kOk);
  platform::LetGoOfFileName();
  const std::string marker = temp_ / "marker";
  const pid_t holder = HolderChild(marker, true);
  ASSERT_GT(holder, 0);
  platform::ReleaseFileName();
  EXPECT_TRUE(fs::exists(lock)) << "the holder's";
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::remove(marker);
  EXPECT_TRUE(fs::is_empty(temp_ / "TEMP")) << "deleted by the last to let go";
}

// Whoever may read a shared folder may lock it; that must not make a run wait.
TEST_F(HoldTest, ALockOnTheFolderItselfDoesNotHoldTheName) {
  const int folder = open((temp_ / "TEMP").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::HoldFileName(kName), platform::kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(folder);
  struct stat lock = {};
  ASSERT_EQ(stat((temp_ / "TEMP/.kelvo-hold.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u) << "nobody else may open it";
  EXPECT_EQ(lock.st_uid, geteuid());
}

TEST_F(HoldTest, ALockFileOfAnotherUserIsRefusedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string lock = temp_ / "TEMP/.kelvo-hold.lock";
  platform::testing::WriteFile(lock, "", 0666);
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::HoldFileName(kName), platform::kAccessDenied);
  EXPECT_TRUE(fs::exists(lock)) << "another user's file is left alone";
}

TEST_F(HoldTest, ChildrenAreToldTheFileThisProcessCreatedAndNoOther) {
  namespace child_variables = platform::child_variables;
  const std::string own_prefix = std::to_string(getpid()) + ":";
  ASSERT_EQ(platform::HoldFileName(kName), platform::kOk);
  EXPECT_EQ(std::string(getenv(child_variables::kHeldFile)), own_prefix + "-");
  EXPECT_FALSE(platform::HeldFileIsOurs()) << "nothing written yet";
  EXPECT_TRUE(child_variables::HeldFile().passed);
  EXPECT_FALSE(child_variables::HeldFile().known);

  platform::TextFile file;
  ASSERT_EQ(platform::CreateText(file, kName), platform::kOk);
  ASSERT_EQ(platform::CloseText(file), platform::kOk);
  EXPECT_TRUE(platform::HeldFileIsOurs());
  // Made as dosemu2 makes a new DOS file: under its name in lower case.
  struct stat created = {};
  ASSERT_EQ(stat((temp_ / "TEMP/banner$$.tmp").c_str(), &created), 0);
  const child_variables::PassedFile passed = child_variables::HeldFile();
  EXPECT_TRUE(passed.known);
  EXPECT_EQ(passed.device, created.st_dev);
  EXPECT_EQ(passed.inode, created.st_ino);
  platform::ReleaseFileName();
  EXPECT_FALSE(child_variables::HeldFile().passed);

  // The folder replaced after the hold was taken: what is created at the name stands in
  // another folder, and counts for nothing.
  ASSERT_EQ(platform::HoldFileName(kName), platform::kOk);
  fs::rename(temp_ / "TEMP", temp_ / "TEMP.OLD");
  fs::create_directory(temp_ / "TEMP");
  ASSERT_EQ(platform::CreateText(file, kName), platform::kOk);
  ASSERT_EQ(platform::CloseText(file), platform::kOk);
  EXPECT_FALSE(platform::HeldFileIsOurs());
  EXPECT_FALSE(child_variables::HeldFile().known);
}

TEST_F(HoldTest, AFolderOthersCouldWriteIsUnsafe) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    const char* folder;  // under the drive, made with `mode`; links where `link` is set
    mode_t mode;
    uid_t owner;  // 0: this process's own
    bool safe;
  };
  const Case cases[] = {
      {"private", "A", 0700, 0, true},
      {"readable", "B", 0755, 0, true},
      {"shared and sticky", "C", 01777, 0, true},
      {"writable by all", "D", 0777, 0, false},
      {"writable by its group", "E", 0770, 0, false},
      {"another user's", "F", 0700, 65534, false},
      {"another user's, sticky", "G", 01777, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && !root) continue;
    const std::string folder = temp_ / c.folder;
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
    }
    const std::string why =
        platform::UnsafeFolderWhy(std::string("C:\\") + c.folder + "\\BANNER$$.TMP");
    EXPECT_EQ(why.empty(), c.safe) << why;
    if (!c.safe) {
      EXPECT_NE(why.find(folder), std::string::npos) << why;
    }
    // The same folder further down the way.
    fs::create_directory(folder + "/SUB");
    const std::string below =
        platform::UnsafeFolderWhy(std::string("C:\\") + c.folder + "\\SUB\\BANNER$$.TMP");
    EXPECT_EQ(below.empty(), c.safe) << below;
  }
  // Nothing to judge: a folder that is not there, a device.
  EXPECT_EQ(platform::UnsafeFolderWhy("C:\\NODIR\\BANNER$$.TMP"), "");
  EXPECT_EQ(platform::UnsafeFolderWhy("C:\\D\\NUL"), "");
  if (root) {
    // A link on the way that another user may replace.
    fs::create_symlink(temp_ / "A", temp_ / "LINK");
    ASSERT_EQ(lchown((temp_ / "LINK").c_str(), 65534, 65534), 0);
    EXPECT_NE(platform::UnsafeFolderWhy("C:\\LINK\\BANNER$$.TMP"), "");
  }
}

}  // namespace
