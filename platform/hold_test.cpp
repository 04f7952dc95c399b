#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace
