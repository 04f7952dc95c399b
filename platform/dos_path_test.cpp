#include "platform/dos_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace platform::dos_path {
namespace {

namespace fs = std::filesystem;

// A temporary tree with drives C: and D: in it; every DOSDRIVE_ variable and the working
// directory are put back afterwards.
class DosPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.UnsetDrives();
    ASSERT_FALSE(temp_.Path().empty());
    top_ = temp_.Path();
    fs::create_directories(top_ / "c" / "Sub" / "deep");
    fs::create_directories(top_ / "d");
    Touch("c/foo.txt");
    Touch("c/FILE_ID");
    Touch("c/Sub/a.zip");
    Touch("d/readme");
    SetDrive('C', C());
    SetDrive('D', top_ / "d");
  }

  void Touch(const std::string& relative) { std::ofstream(top_ / relative) << "x"; }
  static void SetDrive(char letter, const fs::path& root) {
    setenv((std::string("DOSDRIVE_") + letter).c_str(), root.c_str(), 1);
  }
  fs::path C() const { return top_ / "c"; }

  testing::TempDir temp_{"dos_path_test."};
  testing::ScopedEnvironment environment_;
  testing::SavedWorkingDirectory working_directory_;
  fs::path top_;
};

struct PathCase {
  std::string dos;
  int error;
  std::string host;  // below the test tree; "" for none
};

void ExpectResolves(const fs::path& top, const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.dos);
    Resolved resolved = Resolve(c.dos);
    EXPECT_EQ(resolved.error, c.error);
    EXPECT_EQ(resolved.device, Device::kNone);
    EXPECT_EQ(resolved.host.Str(), c.host.empty() ? std::string() : (top / c.host).string());
  }
}

TEST_F(DosPathTest, AbsolutePathsOnDrives) {
  ExpectResolves(top_, {
                           {"C:\\FOO.TXT", 0, "c/foo.txt"},
                           {"c:/foo.txt", 0, "c/foo.txt"},
                           {"C:\\SUB\\A.ZIP", 0, "c/Sub/a.zip"},
                           {"C:\\\\SUB\\\\A.ZIP", 0, "c/Sub/a.zip"},
                           {"C:\\SUB/deep\\", 0, "c/Sub/deep"},
                           {"C:\\SUB\\.\\..\\..\\..\\FOO.TXT", 0, "c/foo.txt"},
                           {"C:\\NOPE\\..\\FOO.TXT", 0, "c/foo.txt"},
                           {"D:\\README", 0, "d/readme"},
                           {"C:\\SUB\\NOPE.ZIP", 2, "c/Sub/NOPE.ZIP"},
                           {"C:\\NOPE\\A.ZIP", 3, ""},
                           {"C:\\FOO.TXT\\A.ZIP", 3, ""},
                           {"C:\\SUB\\DEEP\\NOPE\\X", 3, ""},
                           {"E:\\X", 3, ""},
                           {"E:\\", 3, ""},
                           {"1:\\FOO.TXT", 3, ""},
                           {"C:\\SUB\\*.ZIP", 3, ""},
                           {"C:\\SUB\\A?ZIP", 3, ""},
                           {"C:\\SUB:\\A.ZIP", 3, ""},
                           {"", 3, ""},
                           // DOS reads a trailing dot as an empty extension.
                           {"C:\\FILE_ID.", 0, "c/FILE_ID"},
                           {"C:\\NEW.", 2, "c/NEW"},
                       });
}

TEST_F(DosPathTest, DriveRoots) {
  Resolved root = Resolve("C:\\");
  EXPECT_EQ(root.error, 0);
  EXPECT_EQ(root.host.Str(), C().string());
  EXPECT_TRUE(root.drive_root);
  EXPECT_FALSE(Resolve("C:\\SUB").drive_root);
  EXPECT_TRUE(Resolve("C:\\SUB\\..").drive_root);

  EXPECT_EQ(DriveRoot('c'), C().string());
  EXPECT_EQ(DriveRoot('Z'), "/");  // unless configured, Z: is the host's root
  EXPECT_EQ(DriveRoot('E'), "");
  SetDrive('E', top_ / "d" / "");  // trailing slash
  EXPECT_EQ(DriveRoot('E'), (top_ / "d").string());
  setenv("DOSDRIVE_Z", "", 1);
  EXPECT_EQ(DriveRoot('Z'), "");
  EXPECT_EQ(Resolve("Z:\\").error, 3);

  SetDrive('F', top_ / "missing");
  EXPECT_EQ(Resolve("F:\\X").error, 3);
  EXPECT_EQ(Resolve("F:\\").error, 3);
  SetDrive('F', top_ / "c" / "foo.txt");  // a file is no drive
  EXPECT_EQ(Resolve("F:\\").error, 3);
}

TEST_F(DosPathTest, RelativeDriveDirectoryCountsFromStartDirectory) {
  // The working directory is taken at start, as platform::Init does.
  CaptureStartDirectory();
  SetDrive('G', fs::relative(C(), fs::current_path()));
  Resolved resolved = Resolve("G:\\SUB\\A.ZIP");
  EXPECT_EQ(resolved.error, 0);
  EXPECT_TRUE(fs::equivalent(resolved.host.Str(), C() / "Sub" / "a.zip"));
  fs::current_path(top_ / "d");
  resolved = Resolve("G:\\SUB\\A.ZIP");
  EXPECT_EQ(resolved.error, 0);
  EXPECT_TRUE(fs::equivalent(resolved.host.Str(), C() / "Sub" / "a.zip"));
}

TEST_F(DosPathTest, RelativeAndRootedPathsFollowTheWorkingDirectory) {
  fs::current_path(C() / "Sub");
  ExpectResolves(top_, {
                           {"A.ZIP", 0, "c/Sub/a.zip"},
                           {".\\A.ZIP", 0, "c/Sub/a.zip"},
                           {"DEEP", 0, "c/Sub/deep"},
                           {"..\\FOO.TXT", 0, "c/foo.txt"},
                           {"..\\..\\..\\FOO.TXT", 0, "c/foo.txt"},
                           {"\\FOO.TXT", 0, "c/foo.txt"},
                           {"\\SUB\\A.ZIP", 0, "c/Sub/a.zip"},
                           {"C:A.ZIP", 0, "c/Sub/a.zip"},  // the current drive: here
                           {"C:", 0, "c/Sub"},
                           {"D:README", 0, "d/readme"},  // another drive: its root
                           {"NOPE\\X", 3, ""},
                           {"NEW.TXT", 2, "c/Sub/NEW.TXT"},
                       });
}

TEST_F(DosPathTest, CurrentDriveIsTheLongestRoot) {
  SetDrive('E', C() / "Sub");
  fs::current_path(C() / "Sub" / "deep");
  ExpectResolves(top_, {
                           {"\\A.ZIP", 0, "c/Sub/a.zip"},
                           {"..\\A.ZIP", 0, "c/Sub/a.zip"},
                           {"E:..\\A.ZIP", 0, "c/Sub/a.zip"},
                           // C: is not current, so "C:name" starts at its root.
                           {"C:A.ZIP", 2, "c/A.ZIP"},
                           {"C:FOO.TXT", 0, "c/foo.txt"},
                       });
}

TEST_F(DosPathTest, DriveConfiguredThroughSymlink) {
  fs::create_directory_symlink(C(), top_ / "link");
  SetDrive('C', top_ / "link");
  fs::current_path(C() / "Sub");  // the host reports the real directory
  Resolved resolved = Resolve("A.ZIP");
  EXPECT_EQ(resolved.error, 0);
  EXPECT_EQ(resolved.host.Str(), (top_ / "link" / "Sub" / "a.zip").string());
  EXPECT_EQ(DosPathOf((C() / "Sub" / "a.zip").string()), "C:\\SUB\\A.ZIP");
}

// The names of a host directory in the order readdir gives them.
std::vector<std::string> HostOrder(const fs::path& dir) {
  std::vector<std::string> names;
  EXPECT_TRUE(ReadHostDirectory(dir.c_str(), names));
  return names;
}

// The first of `candidates` in host directory order.
std::string FirstOf(const fs::path& dir, const std::vector<std::string>& candidates) {
  for (const std::string& name : HostOrder(dir)) {
    if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) return name;
  }
  return std::string();
}

// A name that several host entries come to leads where dosemu2 goes: to the name in lower
// case where there is one, else to the first in host directory order; never to an exact
// upper-case name merely for being exact.
TEST_F(DosPathTest, CaseVariantsLeadWhereDosOpens) {
  fs::create_directory(C() / "dup");
  Touch("c/dup/ReadMe.txt");
  Touch("c/dup/README.TXT");
  Touch("c/dup/readme.txt");
  fs::create_directory(C() / "dup3");
  Touch("c/dup3/ReadMe.txt");
  Touch("c/dup3/README.TXT");
  fs::create_directory(C() / "Dup2");
  fs::create_directory(C() / "DUP2");
  Touch("c/Dup2/x");
  Touch("c/DUP2/y");
  const std::string first3 = FirstOf(C() / "dup3", {"ReadMe.txt", "README.TXT"});
  const std::string first2 = FirstOf(C(), {"Dup2", "DUP2"});
  ExpectResolves(top_, {
                           {"C:\\DUP\\README.TXT", 0, "c/dup/readme.txt"},
                           {"C:\\dup\\ReadMe.txt", 0, "c/dup/readme.txt"},
                           {"C:\\DUP3\\README.TXT", 0, "c/dup3/" + first3},
                           {"C:\\dup3\\readme.txt", 0, "c/dup3/" + first3},
                           // The folder DOS opens, and only that one, holds the file.
                           {"C:\\DUP2\\X", first2 == "Dup2" ? 0 : 2,
                            "c/" + first2 + (first2 == "Dup2" ? "/x" : "/X")},
                       });
}

// Names beyond ASCII: the DOS name in CP437 leads to the UTF-8 host name, in either case,
// and a new file gets its name in UTF-8.
TEST_F(DosPathTest, CodePageNamesLeadToUtf8HostNames) {
  Touch("c/caf\xC3\xA9.zip");  // café
  Touch(
      "c/\xC3\x84"
      "BC.ZIP");                          // ÄBC
  Touch("c/na\xC3\xAFve-long-name.zip");  // naïve
  Touch("c/\xE9t\xE9.zip");               // not UTF-8: no DOS name reaches it
  ExpectResolves(top_, {
                           {"C:\\CAF\x90.ZIP", 0, "c/caf\xC3\xA9.zip"},
                           {"C:\\caf\x82.zip", 0, "c/caf\xC3\xA9.zip"},
                           {"C:\\\x8E"
                            "BC.ZIP",
                            0,
                            "c/\xC3\x84"
                            "BC.ZIP"},
                           {"C:\\\x84"
                            "bc.zip",
                            0,
                            "c/\xC3\x84"
                            "BC.ZIP"},
                           {"C:\\NAIVE~V_.ZIP", 0, "c/na\xC3\xAFve-long-name.zip"},
                           {"C:\\CAFE.ZIP", 2, "c/CAFE.ZIP"},
                           {"C:\\~00", 2, "c/~00"},
                           {"C:\\NEW\x90.TXT", 2, "c/NEW\xC3\x89.TXT"},
                       });
  EXPECT_EQ(ShortNameOf((C() / "caf\xC3\xA9.zip").string()), "CAF\x90.ZIP");
  EXPECT_EQ(DosPathOf((C() / "\xC3\x84"
                             "BC.ZIP")
                          .string()),
            "C:\\\x8E"
            "BC.ZIP");
}

// A folder that cannot be listed (here: no descriptor left to open it with, which also
// holds for root, who may list any folder) still has its exact names, though no case variant.
TEST_F(DosPathTest, UnlistableFolderKeepsExactNames) {
  fs::create_directory(C() / "locked");
  Touch("c/locked/FILE.TXT");
  const std::string exact = (C() / "locked" / "FILE.TXT").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int lowest_free = open("/dev/null", O_RDONLY);
    close(lowest_free);
    struct rlimit tight {};
    getrlimit(RLIMIT_NOFILE, &tight);
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) _exit(10);
    if (open("/dev/null", O_RDONLY) >= 0) _exit(11);
    const Resolved found = Resolve("C:\\LOCKED\\FILE.TXT");
    if (found.error != 0 || found.host.Str() != exact) _exit(12);
    if (Resolve("C:\\LOCKED\\file.txt").error != 2) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A directory of many entries takes several reads of the host's listing: every one of them
// counts, for the case-insensitive match as for the listing.
TEST_F(DosPathTest, LargeDirectoriesAreReadWhole) {
  constexpr int kEntries = 1500;
  fs::create_directory(C() / "big");
  for (int i = 0; i < kEntries; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "F%07d.ZIP", i);
    Touch(std::string("c/big/") + name);
  }
  Touch("c/big/Target.Zip");
  Touch("c/big/Long Target Name.zip");
  std::vector<std::string> names;
  ASSERT_TRUE(ReadHostDirectory((C() / "big").c_str(), names));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kEntries + 2));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Target.Zip"), 1);
  EXPECT_EQ(ShortNameOf((C() / "big" / "Long Target Name.zip").string()), "LONGT~67.ZIP");
  ExpectResolves(top_, {
                           {"C:\\BIG\\TARGET.ZIP", 0, "c/big/Target.Zip"},
                           {"C:\\BIG\\LONGT~67.ZIP", 0, "c/big/Long Target Name.zip"},
                           {"C:\\BIG\\F0001499.ZIP", 0, "c/big/F0001499.ZIP"},
                           {"C:\\BIG\\F0001500.ZIP", 2, "c/big/F0001500.ZIP"},
                       });
}

TEST_F(DosPathTest, AliasesMapBackToLongNames) {
  Touch("c/LongFileName.text");
  Touch("c/longfile_2.text");
  fs::create_directory(C() / "My Long Directory");
  Touch("c/My Long Directory/inner file.txt");
  Touch("c/.profile");
  std::string long_name = (C() / "LongFileName.text").string();
  // Each alias comes from its own host name, whatever else the directory holds.
  EXPECT_EQ(ShortNameOf(long_name), "LONGF~WZ.TEX");
  EXPECT_EQ(ShortNameOf(long_name), "LONGF~WZ.TEX");  // the same directory, the same alias
  ExpectResolves(top_, {
                           {"C:\\LONGF~WZ.TEX", 0, "c/LongFileName.text"},
                           {"c:\\longf~wz.tex", 0, "c/LongFileName.text"},
                           {"C:\\LONGF~ZH.TEX", 0, "c/longfile_2.text"},
                           {"C:\\LONGF~ZI.TEX", 2, "c/LONGF~ZI.TEX"},
                           {"C:\\MYLON~GQ\\INNER~4T.TXT", 0, "c/My Long Directory/inner file.txt"},
                           {"C:\\PROFI~M#.___", 0, "c/.profile"},
                           {"C:\\LongFileName.text", 0, "c/LongFileName.text"},
                       });
}

TEST_F(DosPathTest, DevicesInAnyExistingDirectory) {
  Touch("c/Sub/nul.txt");  // a device name wins over a host file
  Touch("c/Sub/CON");      // also over one the path names exactly
  struct Case {
    std::string dos;
    int error;
    Device device;
  };
  const Case cases[] = {
      {"C:\\SUB\\NUL.TXT", 0, Device::kNul},
      {"c:\\sub\\nul", 0, Device::kNul},
      {"C:\\Sub\\nul.txt", 0, Device::kNul},
      {"C:\\Sub\\CON", 0, Device::kCon},
      {"NUL", 0, Device::kNul},
      {"C:\\CON", 0, Device::kCon},
      {"C:\\SUB\\con.log", 0, Device::kCon},
      {"C:\\PRN", 0, Device::kOther},
      {"C:\\aux.x", 0, Device::kOther},
      {"C:\\COM1", 0, Device::kOther},
      {"C:\\lpt9.txt", 0, Device::kOther},
      {"C:\\NOPE\\NUL", 3, Device::kNone},
      {"C:\\FOO.TXT\\NUL", 3, Device::kNone},
      {"C:\\COM0", 2, Device::kNone},
      {"C:\\NULL", 2, Device::kNone},
      {"C:\\LPT10", 2, Device::kNone},
      {"F:\\NUL", 3, Device::kNone},  // a drive without a directory holds no device
      {"F:NUL", 3, Device::kNone},
      {"NUL.*", 3, Device::kNone},
      {"\\NUL", 0, Device::kNul},
  };
  SetDrive('F', top_ / "missing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    Resolved resolved = Resolve(c.dos);
    EXPECT_EQ(resolved.error, c.error);
    EXPECT_EQ(resolved.device, c.device);
    if (c.device != Device::kNone) {
      EXPECT_EQ(resolved.host.Str(), "");
    }
  }
  // A working directory that no drive holds has no devices either.
  setenv("DOSDRIVE_Z", (top_ / "d").c_str(), 1);
  fs::current_path(top_);
  EXPECT_EQ(Resolve("NUL").error, 3);
  EXPECT_EQ(Resolve("NUL").device, Device::kNone);
  fs::current_path(C());
  EXPECT_EQ(Resolve("NUL").device, Device::kNul);
}

TEST_F(DosPathTest, DosPathOfHostPaths) {
  Touch("c/Sub/Program Name.exe");
  SetDrive('E', top_ / "d");  // the same root as D: the earlier letter wins
  EXPECT_EQ(DosPathOf((C() / "Sub" / "a.zip").string()), "C:\\SUB\\A.ZIP");
  EXPECT_EQ(DosPathOf((C() / "Sub" / "Program Name.exe").string()), "C:\\SUB\\PROGR~J2.EXE");
  EXPECT_EQ(DosPathOf(C().string()), "C:\\");
  EXPECT_EQ(DosPathOf((top_ / "d" / "readme").string()), "D:\\README");
  EXPECT_EQ(DosPathOf((C() / "Sub" / "new.txt").string()), "C:\\SUB\\NEW.TXT");
  // Outside every drive but Z: (the host root).
  std::string outside = DosPathOf(top_.string());
  EXPECT_EQ(outside.substr(0, 3), "Z:\\");
  Resolved back = Resolve(outside);
  EXPECT_EQ(back.error, 0);
  EXPECT_TRUE(fs::equivalent(back.host.Str(), top_));
  setenv("DOSDRIVE_Z", "", 1);
  EXPECT_EQ(DosPathOf(top_.string()), "");
  fs::current_path(C());
  EXPECT_EQ(DosPathOf("Sub/a.zip"), "C:\\SUB\\A.ZIP");
}

// Paths kept for a run: each later lookup is one lstat that must still find the same entry.
class KeptPathTest : public DosPathTest {
 protected:
  void SetUp() override {
    DosPathTest::SetUp();
    unsetenv(kKeptPathsVariable);
    ForgetKept();
  }
  void TearDown() override {
    unsetenv(kKeptPathsVariable);
    ForgetKept();
  }
  static ino_t InodeOf(const fs::path& path) {
    struct stat info = {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  static ino_t ResolvedInode(const char* dos) {
    const Resolved resolved = Resolve(dos);
    EXPECT_EQ(resolved.error, 0) << dos;
    struct stat info = {};
    return StatFollowed(resolved, info) ? info.st_ino : 0;
  }
};

TEST_F(KeptPathTest, AnEntryReplacedMeanwhileIsNoticed) {
  // The work folder renamed away and another made at its name.
  Keep("C:\\SUB");
  Keep("C:\\SUB\\A.ZIP");
  EXPECT_EQ(Resolve("C:\\SUB\\A.ZIP").host.Str(), (C() / "Sub" / "a.zip").string());
  fs::rename(C() / "Sub", C() / "Sub.old");
  fs::create_directory(C() / "Sub");
  Touch("c/Sub/a.zip");
  EXPECT_EQ(ResolvedInode("c:/sub"), InodeOf(C() / "Sub"));
  EXPECT_EQ(ResolvedInode("C:\\SUB\\A.ZIP"), InodeOf(C() / "Sub" / "a.zip"));

  // The log's folder a link, swapped for one to another folder.
  fs::create_directories(C() / "one");
  fs::create_directories(C() / "two");
  Touch("c/one/LOG.TXT");
  Touch("c/two/LOG.TXT");
  fs::create_directory_symlink(C() / "one", C() / "LOGS");
  Keep("C:\\LOGS\\LOG.TXT");
  EXPECT_EQ(ResolvedInode("C:\\LOGS\\LOG.TXT"), InodeOf(C() / "one" / "LOG.TXT"));
  fs::create_directory_symlink(C() / "two", C() / "LOGS.new");
  fs::rename(C() / "LOGS.new", C() / "LOGS");
  EXPECT_EQ(ResolvedInode("C:\\LOGS\\LOG.TXT"), InodeOf(C() / "two" / "LOG.TXT"));

  // A file replaced by another at its name.
  Touch("c/two/LOG.NEW");
  fs::rename(C() / "two" / "LOG.NEW", C() / "two" / "LOG.TXT");
  EXPECT_EQ(ResolvedInode("C:\\LOGS\\LOG.TXT"), InodeOf(C() / "two" / "LOG.TXT"));

  // A kept file not there yet is looked for in its folder each time: another node's
  // dosemu2 makes it in lower case.
  Keep("C:\\SUB\\RA1.LOG");
  const Resolved missing = Resolve("C:\\SUB\\RA1.LOG");
  EXPECT_EQ(missing.error, 2);
  EXPECT_EQ(missing.host.Str(), (C() / "Sub" / "RA1.LOG").string());
  Touch("c/Sub/ra1.log");
  EXPECT_EQ(Resolve("C:\\SUB\\RA1.LOG").host.Str(), (C() / "Sub" / "ra1.log").string());
  fs::remove(C() / "Sub" / "ra1.log");
  EXPECT_EQ(Resolve("C:\\SUB\\RA1.LOG").error, 2);

  // Another drive directory: nothing found under the old one counts.
  SetDrive('C', top_ / "d");
  EXPECT_EQ(Resolve("C:\\SUB\\A.ZIP").error, 3);
}

TEST_F(KeptPathTest, WhatARunFoundIsTakenFromItselfOrItsParentOnly) {
  // C:\FOO.TXT passed as leading to Sub/a.zip, with that file's own identity.
  struct stat info = {};
  const fs::path passed = C() / "Sub" / "a.zip";
  ASSERT_EQ(lstat(passed.c_str(), &info), 0);
  auto value = [&](long pid) {
    const std::string key = "C:\\FOO.TXT";
    return std::to_string(pid) + ":" + std::to_string(info.st_dev) + "," +
           std::to_string(info.st_ino) + "," + std::to_string(info.st_mode & S_IFMT) + "," +
           std::to_string(key.size()) + "," + std::to_string(passed.string().size()) + "," + key +
           passed.string();
  };
  struct Case {
    const char* name;
    long pid;
    bool taken;
  };
  for (const Case& c : {Case{"this process", child_variables::ProcessId(), true},
                        Case{"its parent", child_variables::ParentId(), true},
                        Case{"init", 1, false}, Case{"another process", 99999999, false}}) {
    SCOPED_TRACE(c.name);
    setenv(kKeptPathsVariable, value(c.pid).c_str(), 1);
    ForgetKept();
    EXPECT_EQ(Resolve("C:\\FOO.TXT").host.Str(), (c.taken ? passed : C() / "foo.txt").string());
  }
  // A passed entry that no longer finds its file is looked up as any path.
  setenv(kKeptPathsVariable, value(child_variables::ProcessId()).c_str(), 1);
  ForgetKept();
  Touch("c/Sub/b.zip");
  fs::rename(C() / "Sub" / "b.zip", passed);
  EXPECT_EQ(Resolve("C:\\FOO.TXT").host.Str(), (C() / "foo.txt").string());
}

// A program the run judged trusted is passed so marked, and the mark holds only while the
// name leads to the very entry judged: a child then finds it with its one lstat, judged.
TEST_F(KeptPathTest, AJudgedProgramIsPassedJudgedWhileItIsTheSameEntry) {
  Touch("c/Sub/PKZIP.EXE");
  fs::create_symlink(C() / "Sub" / "PKZIP.EXE", C() / "Sub" / "LINKED.EXE");
  const auto judged_in_child = [](const char* dos) {
    PassKept();
    ForgetKept();  // what a program the run starts finds
    return Resolve(dos).judged_trusted;
  };
  const auto entry_of = [](const fs::path& path) {
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
  };
  Keep("C:\\SUB\\PKZIP.EXE");
  EXPECT_FALSE(Resolve("C:\\SUB\\PKZIP.EXE").judged_trusted) << "not judged yet";
  EXPECT_FALSE(judged_in_child("C:\\SUB\\PKZIP.EXE"));

  // Judged on another entry than the one the name leads to: no mark.
  Keep("C:\\SUB\\PKZIP.EXE");
  MarkTrusted("C:\\SUB\\PKZIP.EXE", entry_of(C() / "Sub" / "a.zip"));
  EXPECT_FALSE(judged_in_child("C:\\SUB\\PKZIP.EXE"));

  Keep("C:\\SUB\\PKZIP.EXE");
  MarkTrusted("c:/sub/pkzip.exe", entry_of(C() / "Sub" / "PKZIP.EXE"));
  EXPECT_TRUE(Resolve("C:\\SUB\\PKZIP.EXE").judged_trusted);
  EXPECT_TRUE(judged_in_child("C:\\SUB\\PKZIP.EXE"));
  EXPECT_TRUE(judged_in_child("C:\\SUB\\PKZIP.EXE")) << "passed on by the child, still judged";

  // The same file, made writable by others since, or given away: judged no longer.
  for (const mode_t mode : {0664, 0646}) {
    chmod((C() / "Sub" / "PKZIP.EXE").c_str(), mode);
    EXPECT_FALSE(Resolve("C:\\SUB\\PKZIP.EXE").judged_trusted) << mode;
  }
  chmod((C() / "Sub" / "PKZIP.EXE").c_str(), 0755);
  EXPECT_TRUE(Resolve("C:\\SUB\\PKZIP.EXE").judged_trusted);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((C() / "Sub" / "PKZIP.EXE").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(Resolve("C:\\SUB\\PKZIP.EXE").judged_trusted) << "another user's";
    ASSERT_EQ(lchown((C() / "Sub" / "PKZIP.EXE").c_str(), 0, static_cast<gid_t>(-1)), 0);
  }

  // Another file put at the name: looked up again, and no longer judged, here or below.
  Touch("c/Sub/PKZIP.NEW");
  fs::rename(C() / "Sub" / "PKZIP.NEW", C() / "Sub" / "PKZIP.EXE");
  EXPECT_FALSE(Resolve("C:\\SUB\\PKZIP.EXE").judged_trusted);
  EXPECT_FALSE(judged_in_child("C:\\SUB\\PKZIP.EXE"));

  // A link leads to another entry than itself: never marked.
  Keep("C:\\SUB\\LINKED.EXE");
  MarkTrusted("C:\\SUB\\LINKED.EXE", entry_of(C() / "Sub" / "LINKED.EXE"));
  EXPECT_FALSE(judged_in_child("C:\\SUB\\LINKED.EXE"));

  // A mark in a value that is not the run's own is not taken.
  Keep("C:\\SUB\\PKZIP.EXE");
  MarkTrusted("C:\\SUB\\PKZIP.EXE", entry_of(C() / "Sub" / "PKZIP.EXE"));
  PassKept();
  std::string value = getenv(kKeptPathsVariable);
  value = "99999999" + value.substr(value.find(':'));
  setenv(kKeptPathsVariable, value.c_str(), 1);
  ForgetKept();
  EXPECT_FALSE(Resolve("C:\\SUB\\PKZIP.EXE").judged_trusted);
}

}  // namespace
}  // namespace platform::dos_path
