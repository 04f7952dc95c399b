#include "toolkit/toolkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/test_support.h"

namespace {

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Toolkit, UpperTextFoldsOnlyAsciiAndThreeUmlauts) {
  EXPECT_EQ(toolkit::UpperText(Bytes({0x61, 0x84, 0x94, 0x81, 0x82})).View(),
            Bytes({0x41, 0x8E, 0x99, 0x9A, 0x82}));
  EXPECT_EQ(toolkit::UpperText("").View(), "");
  EXPECT_EQ(toolkit::UpperText("az{`@[AZ").View(), "AZ{`@[AZ");
  EXPECT_EQ(toolkit::UpperText(Bytes({0x86, 0x87, 0xA4})).View(), Bytes({0x86, 0x87, 0xA4}));
}

TEST(Toolkit, TrimTextTrimsSpacesThenTurnsTabsIntoSpaces) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  abc  ", "abc"}, {" \tA\t ", " A "}, {"\t", " "},          {"a\tb", "a b"},
      {"    ", ""},       {"", ""},           {"\r x\n", "\r x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toolkit::TrimText(c.in).View(), c.out);
  }
}

TEST(Toolkit, ReplaceAllRestartsFromTheBeginning) {
  struct Case {
    std::string pattern, replacement, text, out;
  };
  const Case cases[] = {
      {"XY", "Z", "aXYbxy", "aZbZ"},
      {"XY", "", "aXYb", "ab"},
      {"XY", "X", "XXYY", "XX"},  // a single left-to-right pass would stop at XXY
      {"", "Q", "abc", "abc"},
      {"*N", "3", "C:\\RA\\RA*n.LOG", "C:\\RA\\RA3.LOG"},
      {"*N", "", "*N*n*N", ""},
      {"*N", "7", "\x84*N",
       "\x84"
       "7"},
      {"\x84", "x", "\x8E\x84", "xx"},  // ä matches Ä
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " -> " + c.replacement + " in " + c.text);
    Text255 text(c.text);
    toolkit::ReplaceAll(c.pattern, c.replacement, text);
    EXPECT_EQ(text.View(), c.out);
  }
}

// A node argument that holds the mark it replaces would bring it back after every
// replacement; every mark of the configured path is still replaced, and the call ends.
TEST(Toolkit, ReplaceAllEndsWhenTheReplacementHoldsThePattern) {
  struct Case {
    std::string replacement, text, out;
  };
  const Case cases[] = {
      {"*N", "A*NB*n", "A*NB*N"},
      {"x*n", "*N.LOG*N", "x*n.LOGx*n"},
      {"**NN", "*N", "**NN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement + " in " + c.text);
    Text255 text(c.text);
    toolkit::ReplaceAll("*N", c.replacement, text);
    EXPECT_EQ(text.View(), c.out);
  }
}

TEST(Toolkit, ReplaceAllCutsPatternAndResult) {
  const std::string pattern70(70, 'p');
  Text255 text(std::string(67, 'p') + "qqq");
  toolkit::ReplaceAll(pattern70, "", text);
  EXPECT_EQ(text.View(), "qqq");

  // The result keeps its first 255; an occurrence cut off at the end is no longer there.
  Text255 long_text(std::string(250, 'a') + "XYXY");
  toolkit::ReplaceAll("XY", "123456", long_text);
  EXPECT_EQ(long_text.Length(), 255u);
  EXPECT_EQ(long_text.View(), std::string(250, 'a') + "12345");
}

class ToolkitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    root_ = temp_.Path();
    environment_.Set("DOSDRIVE_C", root_);
  }
  void Touch(const std::string& name, mode_t mode = 0644) {
    const int fd = open((root_ / name).c_str(), O_CREAT | O_WRONLY, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod((root_ / name).c_str(), mode);
  }
  platform::testing::TempDir temp_{"kelvo-toolkit-"};
  platform::testing::ScopedEnvironment environment_;
  std::filesystem::path root_;
};

TEST_F(ToolkitFiles, FileExistsForEveryKindOfEntry) {
  std::filesystem::create_directory(root_ / "sub");
  Touch(".hidden");
  Touch("plain.txt");
  struct Case {
    const char* name;
    bool exists;
  };
  const Case cases[] = {
      {"C:\\SUB", true},
      {"C:\\PLAIN.TXT", true},
      {"c:\\plain.txt", true},
      {"C:\\*.TXT", true},
      {"C:\\PLAI?.*", true},
      {"C:\\NONE.TXT", false},
      {"C:\\NODIR\\PLAIN.TXT", false},
      {"Q:\\PLAIN.TXT", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolkit::FileExists(c.name), c.exists);
  }
  // The hidden file is found under its 8.3 alias only through a wildcard; any match counts.
  EXPECT_TRUE(toolkit::FileExists("C:\\*.*"));
}

TEST_F(ToolkitFiles, FileExistsCutsTheNameAt79) {
  Touch("a.txt");
  // Doubled backslashes are empty components, so they pad a path without changing it.
  const std::string fits = "C:\\" + std::string(71, '\\') + "A.TXT";  // exactly 79
  EXPECT_TRUE(toolkit::FileExists(fits + "QQQ"));
  const std::string spills = "C:\\" + std::string(69, '\\') + "A.TXT";  // 77
  EXPECT_FALSE(toolkit::FileExists(spills + "XYZ"));                    // cut to A.TXTXY
  EXPECT_TRUE(toolkit::FileExists(spills));
}

TEST_F(ToolkitFiles, DeleteFileRemovesReadOnlyAndHiddenFilesButNoDirectory) {
  Touch("ro.txt", 0444);
  Touch(".hidden");
  std::filesystem::create_directory(root_ / "keep.zip");
  toolkit::DeleteFile("C:\\RO.TXT");
  EXPECT_FALSE(std::filesystem::exists(root_ / "ro.txt"));
  toolkit::DeleteFile("C:\\HIDDE~RV.___");  // a dot name is seen under its alias
  EXPECT_FALSE(std::filesystem::exists(root_ / ".hidden"));
  toolkit::DeleteFile("C:\\NOTHERE.TXT");
  toolkit::DeleteFile("C:\\KEEP.ZIP");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "keep.zip"));
}

TEST_F(ToolkitFiles, DeleteFileJudgesTheEntryItFound) {
  // An exact host name is judged by what its lookup saw; a name found by case or alias
  // is looked at anew. Either way a read-only file goes, and a link goes alone.
  Touch("EXACT.TXT", 0444);
  Touch("lower.txt", 0444);
  Touch("TARGET.TXT", 0444);
  std::filesystem::create_symlink("TARGET.TXT", root_ / "LINK.TXT");
  std::filesystem::create_symlink("TARGET.TXT", root_ / "link2.txt");
  std::filesystem::create_symlink("GONE.TXT", root_ / "DANGLE.TXT");
  struct Case {
    const char* dos_name;
    const char* host_name;
  };
  for (const Case c : {Case{"C:\\EXACT.TXT", "EXACT.TXT"}, Case{"C:\\LOWER.TXT", "lower.txt"},
                       Case{"C:\\LINK.TXT", "LINK.TXT"}, Case{"C:\\LINK2.TXT", "link2.txt"},
                       Case{"C:\\DANGLE.TXT", "DANGLE.TXT"}}) {
    SCOPED_TRACE(c.dos_name);
    toolkit::DeleteFile(c.dos_name);
    EXPECT_FALSE(std::filesystem::is_symlink(root_ / c.host_name));
    EXPECT_FALSE(std::filesystem::exists(root_ / c.host_name));
  }
  // The links' target keeps its content and stays read-only.
  struct stat info = {};
  ASSERT_EQ(lstat((root_ / "TARGET.TXT").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0444u);
}

TEST(Toolkit, HundredthsSinceMidnightFollowsTheLocalClock) {
  // Local time is taken from TZ; with a fixed zone the value is hours*360000 + ...
  const std::int32_t value = toolkit::HundredthsSinceMidnight();
  EXPECT_GE(value, 0);
  EXPECT_LE(value, 8639999);
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const std::int32_t expected = local.tm_hour * 360000 + local.tm_min * 6000 + local.tm_sec * 100;
  // Within two seconds of the clock read here (and not across midnight).
  if (expected > 300 && expected < 8639000) {
    EXPECT_NEAR(value, expected, 300);
  }
}

}  // namespace
