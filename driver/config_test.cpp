/*
 * Checks how CONFIG.RA, the environment and the node argument become run settings, using real
 * files in a temporary folder that DOSDRIVE_C makes drive C:. A test writes a configuration, sets
 * variables and calls Load, which repeats the start of a run, then compares driver::Settings()
 * with the expected texts. The configuration block and the settings outlive a single test, so the
 * fixture resets both before each one. Variables must be set before Load, because the file is
 * looked for and the settings are resolved anew on each call.
 */
#include "driver/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/run_settings.h"
#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace {

namespace fs = std::filesystem;

/// A CONFIG.RA of the full size with the four fields this program reads.
std::string ConfigBytes(const std::string& log_path, std::uint8_t style,
                        const std::string& desc_dir, const std::string& work_root,
                        std::size_t size = driver::kRaConfigSize) {
  // Built at full size whatever `size` is, so that every offset can be written; the final resize
  // then cuts the file short.
  std::string bytes(driver::kRaConfigSize, '\0');
  auto put_text = [&bytes](std::size_t offset, const std::string& text) {
    // One length byte precedes the characters, so a text here can have at most 255. Replacing as
    // many bytes as are put in keeps the later offsets in place.
    bytes[offset] = static_cast<char>(text.size());
    bytes.replace(offset + 1, text.size(), text);
  };
  put_text(driver::kLogPathOffset, log_path);
  bytes[driver::kLogStyleOffset] = static_cast<char>(style);
  put_text(driver::kDescDirOffset, desc_dir);
  put_text(driver::kWorkRootOffset, work_root);
  bytes.resize(size);
  return bytes;
}

// Inputs that the shell or an earlier test may have left set. A variable newly read by the
// settings code belongs here too, or results would depend on who runs the tests.
const char* const kVariables[] = {"RA",  "PATH",    "KELVOTMP",   "TEMP",
                                  "TMP", "COMSPEC", "DOSDRIVE_C", "DOSDRIVE_D"};

class RunSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    root_ = temp_.Path();
    fs::create_directories(root_ / "ra");
    for (const char* name : kVariables) environment_.Unset(name);
    setenv("DOSDRIVE_C", root_.c_str(), 1);
    driver::ConfigInit();
    driver::MutableSettings() = driver::RunSettings{};
  }
  void TearDown() override {
    std::error_code ignored;
    // One test leaves CONFIG.RA read-only. The error is ignored because other tests may have no
    // such file.
    fs::permissions(root_ / "ra" / "CONFIG.RA", fs::perms::owner_all, fs::perm_options::add,
                    ignored);
  }
  void WriteConfig(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  /// Runs the start of the run's reading and resolution with these command-line words.
  bool Load(std::vector<std::string> words) {
    // The pointers lead into `words`, which is this call's own copy, so both reading and
    // resolution have to finish before Load returns.
    std::vector<char*> argv;
    static std::string program = "kelvo";
    argv.push_back(program.data());
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The closing null pointer is in the vector but is not counted as an argument.
    platform::Init(static_cast<int>(argv.size() - 1), argv.data());
    // LoadRaConfig leaves the block as it was when it finds no file. Without this reset, a failed
    // load after a good one would look like a success.
    driver::ConfigInit();
    driver::LoadRaConfig();
    // ResolveRunSettings reads through the block pointer, so it must not be reached without a
    // configuration.
    if (driver::RaConfigBlock() == nullptr) return false;
    driver::ResolveRunSettings();
    return true;
  }
  platform::testing::TempDir temp_{"kelvo-config-"};
  platform::testing::ScopedEnvironment environment_;
  platform::testing::SavedWorkingDirectory working_directory_;
  fs::path root_;
};

TEST_F(RunSettingsTest, RaWithTrailingBackslashesFindsTheFile) {
  // The two files differ in their log path, which tells afterwards which of them was read.
  WriteConfig(root_ / "ra" / "CONFIG.RA", ConfigBytes("C:\\RA\\RA.LOG", 1, "", ""));
  WriteConfig(root_ / "CONFIG.RA", ConfigBytes("C:\\ROOT.LOG", 0, "", ""));
  struct Case {
    const char* ra;
    const char* log_path;
  };
  // "C:\" is stripped to "C:" before "\CONFIG.RA" is added, which gives the file in the drive's
  // root. The lower-case spelling has to reach the same folder.
  const Case cases[] = {{"C:\\RA", "C:\\RA\\RA.LOG"},
                        {"C:\\RA\\", "C:\\RA\\RA.LOG"},
                        {"C:\\RA\\\\", "C:\\RA\\RA.LOG"},
                        {"c:\\ra", "C:\\RA\\RA.LOG"},
                        {"C:\\", "C:\\ROOT.LOG"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ra);
    setenv("RA", c.ra, 1);
    ASSERT_TRUE(Load({"1"}));
    EXPECT_EQ(driver::Settings().LogPath.View(), c.log_path);
  }
}

TEST_F(RunSettingsTest, NoConfigurationWithoutAReadableFile) {
  // RA unset: the root of the current drive, which holds none.
  fs::current_path(root_ / "ra");
  EXPECT_FALSE(Load({"1"}));
  // RA unset, but the current drive's root holds one.
  WriteConfig(root_ / "CONFIG.RA", ConfigBytes("C:\\ROOT.LOG", 0, "", ""));
  EXPECT_TRUE(Load({"1"}));
  EXPECT_EQ(driver::Settings().LogPath.View(), "C:\\ROOT.LOG");

  setenv("RA", "C:\\RA", 1);
  EXPECT_FALSE(Load({"1"}));  // missing
  fs::create_directory(root_ / "ra" / "CONFIG.RA");
  EXPECT_FALSE(Load({"1"}));  // a directory
  // The directory has to go first, as a file of the same name could not be created beside it.
  fs::remove(root_ / "ra" / "CONFIG.RA");
  WriteConfig(root_ / "ra" / "CONFIG.RA", ConfigBytes("C:\\RA.LOG", 0, "", ""));
  chmod((root_ / "ra" / "CONFIG.RA").c_str(), 0444);
  EXPECT_FALSE(Load({"1"}));  // read-only is refused by the read-write open, also for root
}

TEST_F(RunSettingsTest, ShortConfigReadsZerosPastItsEnd) {
  setenv("RA", "C:\\RA", 1);
  // A longer file read first leaves nothing behind in the block.
  WriteConfig(root_ / "ra" / "CONFIG.RA", ConfigBytes("C:\\OLD.LOG", 9, "C:\\OLD", "C:\\OLDW"));
  ASSERT_TRUE(Load({"2"}));
  ASSERT_EQ(driver::Settings().LogStyle, 9);
  // Cut at 1500 bytes, the file still holds the whole log path (offset 1410, 11 characters) but
  // ends before the style at 1547 and both folder fields. These must read as zeros, not as the 9
  // and the old folders of the first file.
  WriteConfig(root_ / "ra" / "CONFIG.RA",
              ConfigBytes("C:\\RA\\X.LOG", 1, "C:\\FID", "C:\\W", 1500));
  ASSERT_TRUE(Load({"2"}));
  const driver::RunSettings& s = driver::Settings();
  EXPECT_EQ(s.LogPath.View(), "C:\\RA\\X.LOG");
  EXPECT_EQ(s.LogStyle, 0);
  EXPECT_EQ(s.DescList.View(), "\\FILE_ID.2");
  EXPECT_EQ(s.WorkDir.View(), "\\2");
}

TEST_F(RunSettingsTest, FieldsFromConfigAndNode) {
  setenv("RA", "C:\\RA", 1);
  // The marker is written "*n" although the code replaces "*N", so the match must ignore case.
  // Both folders end in a backslash to show the difference: it is stripped from the description
  // folder but kept in the work root, which therefore gets a double one.
  WriteConfig(root_ / "ra" / "CONFIG.RA",
              ConfigBytes("C:\\RA\\RA*n.LOG", 7, "C:\\RA\\FID\\", "C:\\CD\\"));
  ASSERT_TRUE(Load({"3"}));
  // Refers to the live settings, so the values of each later Load show through it.
  const driver::RunSettings& s = driver::Settings();
  EXPECT_EQ(s.LogPath.View(), "C:\\RA\\RA3.LOG");
  EXPECT_EQ(s.LogStyle, 7);
  EXPECT_EQ(s.DescList.View(), "C:\\RA\\FID\\FILE_ID.3");
  EXPECT_EQ(s.WorkDir.View(), "C:\\CD\\\\3");

  ASSERT_TRUE(Load({}));  // no node argument
  EXPECT_EQ(s.LogPath.View(), "C:\\RA\\RA.LOG");
  EXPECT_EQ(s.DescList.View(), "C:\\RA\\FID\\FILE_ID.");
  EXPECT_EQ(s.WorkDir.View(), "C:\\CD\\\\");

  ASSERT_TRUE(Load({"/HIGH", "x"}));  // "/HIGH" first is the node argument too
  EXPECT_EQ(s.WorkDir.View(), "C:\\CD\\\\/HIGH");
}

TEST_F(RunSettingsTest, LongFieldsAreCutToTheirMaxima) {
  setenv("RA", "C:\\RA", 1);
  const std::string log(130, 'L');
  const std::string desc(60, 'D');
  const std::string root(60, 'W');
  WriteConfig(root_ / "ra" / "CONFIG.RA", ConfigBytes(log + "*N", 0, desc, root));
  ASSERT_TRUE(Load({"1234567890123"}));
  const driver::RunSettings& s = driver::Settings();
  // 130 characters and a 13-character node stay below the limit of 255, so nothing is cut here.
  EXPECT_EQ(s.LogPath.View(), log + "1234567890123");
  // 60 characters, the backslash and six of the node's thirteen make 67.
  EXPECT_EQ(s.WorkDir.View(), root + "\\123456");               // 67 with the node suffix
  // 60 characters, nine for "\FILE_ID." and ten of the node make 79.
  EXPECT_EQ(s.DescList.View(), desc + "\\FILE_ID.1234567890");  // 79
}

// The length byte alone says how long a text is: a field may run on into the next one.
TEST_F(RunSettingsTest, TextLengthIsTheLengthByteNotTheFieldsRoom) {
  setenv("RA", "C:\\RA", 1);
  std::string bytes = ConfigBytes("", 0, "C:\\FID", "C:\\W");
  bytes[driver::kLogPathOffset] = static_cast<char>(200);
  for (std::size_t i = 1; i <= 200; ++i) bytes[driver::kLogPathOffset + i] = 'x';
  // Has to follow the loop, which fills this byte with 'x' as well.
  bytes[driver::kLogStyleOffset] = 1;  // lies inside the 200 characters
  WriteConfig(root_ / "ra" / "CONFIG.RA", bytes);
  ASSERT_TRUE(Load({"1"}));
  std::string expected(200, 'x');
  // Index 1547 - 1410 - 1 = 136 in the text, the 1 being taken off for the length byte.
  expected[driver::kLogStyleOffset - driver::kLogPathOffset - 1] = 1;
  EXPECT_EQ(driver::Settings().LogPath.View(), expected);
  EXPECT_EQ(driver::Settings().LogStyle, 1);
}

TEST_F(RunSettingsTest, TempFileFromTheFirstVariableSet) {
  setenv("RA", "C:\\RA", 1);
  WriteConfig(root_ / "ra" / "CONFIG.RA", ConfigBytes("", 0, "", ""));
  struct Case {
    const char* kelvotmp;
    const char* temp;
    const char* tmp;
    std::string expected;
  };
  const std::string long_dir = "C:\\" + std::string(70, 'T');
  // In order: a lone backslash counts as set and strips to nothing; an empty variable is passed
  // over; the last one is reached; and a 73-character folder plus the 13-character file name, 86
  // in all, is cut to 79.
  const Case cases[] = {
      {"\\", "D:\\X", "D:\\Y", "\\BANNER$$.TMP"},
      {"", "D:\\TMP\\", "D:\\Y", "D:\\TMP\\BANNER$$.TMP"},
      {"", "", "E:\\T", "E:\\T\\BANNER$$.TMP"},
      {long_dir.c_str(), "", "", (long_dir + "\\BANNER$$.TMP").substr(0, 79)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    setenv("KELVOTMP", c.kelvotmp, 1);
    setenv("TEMP", c.temp, 1);
    setenv("TMP", c.tmp, 1);
    ASSERT_TRUE(Load({"1"}));
    EXPECT_EQ(driver::Settings().TempFile.View(), c.expected);
  }
  unsetenv("KELVOTMP");
  unsetenv("TEMP");
  unsetenv("TMP");
  ASSERT_TRUE(Load({"1"}));
  EXPECT_EQ(driver::Settings().TempFile.View(),
            driver::Settings().ProgramDir.Str() + "\\BANNER$$.TMP");
}

TEST_F(RunSettingsTest, ProgramDirHoldsTheRunningProgram) {
  setenv("RA", "C:\\RA", 1);
  WriteConfig(root_ / "ra" / "CONFIG.RA", ConfigBytes("", 0, "", ""));
  ASSERT_TRUE(Load({"1"}));
  const driver::RunSettings& s = driver::Settings();
  // ProgramDir is a DOS path, so it is resolved to a host path before the comparison. Load passes
  // just "kelvo" as the program word, yet the folder must be that of the real executable.
  const platform::dos_path::Resolved dir = platform::dos_path::Resolve(s.ProgramDir);
  ASSERT_EQ(dir.error, 0) << s.ProgramDir.View();
  EXPECT_EQ(fs::path(dir.host.Str()), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(s.PlainTemplate.Str(), s.ProgramDir.Str() + "\\KELVO.ASC");
  EXPECT_EQ(s.DescTemplate.Str(), s.ProgramDir.Str() + "\\KELVO.MAC");
}

TEST_F(RunSettingsTest, ArchiverCommandAndDescriptions) {
  setenv("RA", "C:\\RA", 1);
  fs::create_directories(root_ / "util");
  // Lower case on the host, while the result is expected as PKZIP.EXE. The folder is second in
  // PATH, so the search must go on past one that does not exist.
  std::ofstream(root_ / "util" / "pkzip.exe") << "x";
  fs::create_directories(root_ / "fid");
  WriteConfig(root_ / "ra" / "CONFIG.RA", ConfigBytes("", 0, "C:\\FID", "C:\\W"));
  setenv("PATH", "C:\\NONE;C:\\UTIL", 1);
  setenv("COMSPEC", "C:\\KELVO\\COMMAND.COM", 1);
  ASSERT_TRUE(Load({"1"}));
  EXPECT_EQ(driver::Settings().ArchiverPath.View(), "C:\\UTIL\\PKZIP.EXE");
  EXPECT_EQ(driver::Settings().CommandInterpreter.View(), "C:\\KELVO\\COMMAND.COM");
  EXPECT_FALSE(driver::Settings().UseDescriptions);  // no list, no template

  // Descriptions need both the list and the template, so the list alone must not turn them on.
  // This relies on no KELVO.MAC lying beside the test program.
  std::ofstream(root_ / "fid" / "FILE_ID.1") << "A.ZIP x\r\n";
  ASSERT_TRUE(Load({"1"}));
  EXPECT_FALSE(driver::Settings().UseDescriptions);  // the template beside the program is missing

  setenv("PATH", "/usr/bin:/bin", 1);  // a host PATH finds nothing
  ASSERT_TRUE(Load({"1"}));
  EXPECT_EQ(driver::Settings().ArchiverPath.View(), "");
}

TEST(StripTrailingBackslashes, RemovesOnlyTheEnd) {
  EXPECT_EQ(driver::StripTrailingBackslashes("C:\\RA\\\\").View(), "C:\\RA");
  // Nothing but backslashes: stripping has to stop at the empty text.
  EXPECT_EQ(driver::StripTrailingBackslashes("\\\\\\").View(), "");
  EXPECT_EQ(driver::StripTrailingBackslashes("").View(), "");
  EXPECT_EQ(driver::StripTrailingBackslashes("\\A\\B").View(), "\\A\\B");
}

}  // namespace
