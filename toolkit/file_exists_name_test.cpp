#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/test_support.h"
#include "toolkit/toolkit.h"

namespace {

// A path cut to 79 characters may end right behind a backslash, or be a drive alone: such a
// name holds no file name, so no entry is found, though its directory exists; deleting it
// touches nothing.
TEST(FileExistsName, ANameWithoutAFileNamePartFindsNothing) {
  platform::testing::TempDir temp("kelvo-exists-");
  ASSERT_FALSE(temp.Path().empty());
  platform::testing::ScopedEnvironment environment;
  environment.Set("DOSDRIVE_C", temp.Path());
  std::filesystem::create_directory(temp.Path() + "/sub");
  platform::testing::WriteFile(temp.Path() + "/sub/a.txt", "x");
  struct Case {
    const char* name;
    bool exists;
  };
  const Case cases[] = {
      {"C:\\SUB", true}, {"C:\\SUB\\", false}, {"C:\\SUB\\\\", false}, {"C:/SUB/", false},
      {"C:", false},     {"C:\\", false},      {"C:\\NOPE\\", false},  {"C:\\SUB\\A.TXT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolkit::FileExists(c.name), c.exists);
  }
  toolkit::DeleteFile("C:\\SUB\\");
  EXPECT_TRUE(std::filesystem::is_directory(temp.Path() + "/sub"));
}

}  // namespace
