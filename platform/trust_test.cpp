#include "platform/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::TrustRule;

constexpr uid_t kOtherUid = 65534;  // nobody, named in every password file

class TrustTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    base_ = temp_ / "board";
    fs::create_directory(base_);
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }

  /// A folder of this user's with the mode, made anew.
  std::string Folder(const std::string& name, mode_t mode = 0755) {
    const std::string path = base_ + "/" + name;
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    return path;
  }
  /// A program file with the mode and the bytes.
  std::string File(const std::string& name, mode_t mode = 0755,
                   const std::string& bytes =
                       "\x7f"
                       "ELF") {
    const std::string path = base_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    platform::testing::WriteFile(path, bytes, mode);
    return path;
  }
  std::string Link(const std::string& name, const std::string& target) {
    const std::string path = base_ + "/" + name;
    fs::create_symlink(target, path);
    return path;
  }

  struct Case {
    const char* name;
    // Makes the entry and returns the path to judge.
    std::function<std::string(TrustTest&)> make;
    TrustRule rule;
    // Empty: trusted. Else each text must be in the why.
    std::vector<std::string> why;
  };

  void Judge(const std::vector<Case>& cases) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      base_ = temp_ / ("case" + std::to_string(++n));
      fs::create_directory(base_);
      chmod(base_.c_str(), 0755);
      const std::string path = c.make(*this);
      const std::string why = platform::UntrustedHostPathWhy(path, c.rule);
      if (c.why.empty()) {
        EXPECT_EQ(why, "");
      } else {
        EXPECT_NE(why, "");
        for (const std::string& text : c.why) {
          EXPECT_NE(why.find(Expand(text)), std::string::npos)
              << why << "\n lacks: " << Expand(text);
        }
      }
    }
  }

  /// "@" in an expected text stands for the case's folder.
  std::string Expand(const std::string& text) const {
    std::string out;
    for (char c : text) c == '@' ? out += base_ : out += c;
    return out;
  }

  platform::testing::TempDir temp_{"kelvo-trust-"};
  std::string base_;
};

TEST_F(TrustTest, ModesSymlinksAndTheWayThere) {
  const TrustRule group{.group_may_write = true};
  const TrustRule program{.program = true};
  const std::vector<Case> cases = {
      {"a private program", [](TrustTest& t) { return t.File("KELVO/PKZIP.EXE"); }, {}, {}},
      {"the root", [](TrustTest&) { return std::string("/"); }, {}, {}},
      {"missing", [](TrustTest& t) { return t.Folder("KELVO") + "/PKZIP.EXE"; }, {}, {}},
      {"missing behind a folder others may write",
       [](TrustTest& t) { return t.Folder("KELVO", 0777) + "/NONE/PKZIP.EXE"; },
       {},
       {"@/KELVO may be written by other users (chmod go-w @/KELVO, or chmod +t"}},
      {"mode 0777",
       [](TrustTest& t) { return t.File("KELVO/PKZIP.EXE", 0777); },
       {},
       {"@/KELVO/PKZIP.EXE may be written by other users (chmod go-w @/KELVO/PKZIP.EXE)"}},
      {"written by its group",
       [](TrustTest& t) { return t.File("KELVO/PKZIP.EXE", 0775); },
       {},
       {"@/KELVO/PKZIP.EXE may be written by other users"}},
      {"written by its group, which the rule allows",
       [](TrustTest& t) { return t.File("KELVO/PKZIP.EXE", 0775); },
       group,
       {}},
      {"written by all, which the rule does not allow",
       [](TrustTest& t) { return t.File("KELVO/PKZIP.EXE", 0757); },
       group,
       {"(chmod o-w @/KELVO/PKZIP.EXE)"}},
      {"a shared folder the rule allows",
       [](TrustTest& t) { return t.Folder("BRIDGE", 02770); },
       group,
       {}},
      {"the rule is for the entry, not for the folders on its way",
       [](TrustTest& t) {
         t.Folder("SHARED", 0775);
         return t.Folder("SHARED/BRIDGE", 0770);
       },
       group,
       {"@/SHARED may be written by other users"}},
      {"in a folder anyone may write",
       [](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         chmod((t.base_ + "/KELVO").c_str(), 0777);
         return file;
       },
       {},
       {"@/KELVO may be written by other users"}},
      {"in a sticky folder anyone may write",
       [](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         chmod((t.base_ + "/KELVO").c_str(), 01777);
         return file;
       },
       {},
       {}},
      {"a sticky file is no sticky folder",
       [](TrustTest& t) { return t.File("KELVO/PKZIP.EXE", 01777); },
       {},
       {"@/KELVO/PKZIP.EXE may be written"}},
      {"a link to a good program",
       [](TrustTest& t) {
         t.File("LIB/kelvo-command");
         t.Folder("KELVO");
         return t.Link("KELVO/COMMAND.COM", "../LIB/kelvo-command");
       },
       {},
       {}},
      {"a link to a program anyone may write",
       [](TrustTest& t) {
         t.File("LIB/kelvo-command", 0777);
         t.Folder("KELVO");
         return t.Link("KELVO/COMMAND.COM", t.base_ + "/LIB/kelvo-command");
       },
       {},
       {"@/LIB/kelvo-command may be written by other users"}},
      {"a link on the way to a folder anyone may write",
       [](TrustTest& t) {
         t.File("REAL/PKZIP.EXE");
         chmod((t.base_ + "/REAL").c_str(), 0777);
         t.Link("KELVO", "REAL");
         return t.base_ + "/KELVO/PKZIP.EXE";
       },
       {},
       {"@/REAL may be written by other users"}},
      {"a chain of links, relative and absolute, to a good program",
       [](TrustTest& t) {
         t.File("A/B/prog");
         t.Link("A/B/step", "prog");
         t.Link("A/up", "B/../B/step");
         return t.Link("first", t.base_ + "/A/up");
       },
       {},
       {}},
      {"a way through .. out of a folder anyone may write",
       [](TrustTest& t) {
         t.File("KELVO/PKZIP.EXE");
         t.Folder("OPEN", 0777);
         return t.base_ + "/OPEN/../KELVO/PKZIP.EXE";
       },
       {},
       {"@/OPEN may be written"}},
      {"a link that loops", [](TrustTest& t) { return t.Link("LOOP", "LOOP"); }, {}, {}},
      {"a script whose interpreter anyone may write",
       [](TrustTest& t) {
         t.File("BIN/interp", 0777);
         return t.File("KELVO/PKZIP.EXE", 0755, "#! " + t.base_ + "/BIN/interp -x\n");
       },
       program,
       {"the interpreter of the script @/KELVO/PKZIP.EXE: @/BIN/interp may be written"}},
      {"a script whose interpreter is a script with one anyone may write",
       [](TrustTest& t) {
         t.File("BIN/inner", 0777);
         t.File("BIN/outer", 0755, "#!" + t.base_ + "/BIN/inner\n");
         return t.File("KELVO/PKZIP.EXE", 0755, "#!" + t.base_ + "/BIN/outer\n");
       },
       program,
       {"@/BIN/inner may be written"}},
      {"a script is judged as a file unless it is a program",
       [](TrustTest& t) {
         t.File("BIN/interp", 0777);
         return t.File("KELVO/PKZIP.EXE", 0755, "#!" + t.base_ + "/BIN/interp\n");
       },
       {},
       {}},
      {"a script of a good interpreter",
       [](TrustTest& t) { return t.File("KELVO/PKZIP.EXE", 0755, "#!/bin/sh\nexit 0\n"); },
       program,
       {}},
  };
  Judge(cases);
}

TEST_F(TrustTest, AnotherUsersStep) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const auto give = [](const std::string& path) {
    EXPECT_EQ(lchown(path.c_str(), kOtherUid, kOtherUid), 0) << path;
    return path;
  };
  const std::vector<Case> cases = {
      {"another user's program",
       [&](TrustTest& t) { return give(t.File("KELVO/PKZIP.EXE")); },
       {},
       {"@/KELVO/PKZIP.EXE belongs to user nobody, not to root (use a file of this "
        "user's own, or chown root @/KELVO/PKZIP.EXE)"}},
      {"another user's folder on the way",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         give(t.base_ + "/KELVO");
         return file;
       },
       {},
       {"@/KELVO belongs to user nobody", "use a folder of this user's own, mode 0700"}},
      {"another user's sticky folder on the way",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         chmod(give(t.base_ + "/KELVO").c_str(), 01777);
         return file;
       },
       {},
       {"@/KELVO belongs to user nobody"}},
      {"another user's link to a good program, in a sticky folder",
       [&](TrustTest& t) {
         const std::string real = t.File("LIB/kelvo-command");
         t.Folder("KELVO", 01777);
         return give(t.Link("KELVO/COMMAND.COM", real));
       },
       {},
       {"@/KELVO/COMMAND.COM is a link of user nobody, not of root",
        "chown -h root @/KELVO/COMMAND.COM"}},
      {"another user's link on the way",
       [&](TrustTest& t) {
         t.File("REAL/PKZIP.EXE");
         give(t.Link("KELVO", "REAL"));
         return t.base_ + "/KELVO/PKZIP.EXE";
       },
       {},
       {"@/KELVO is a link of user nobody"}},
      {"a program of root's and the runner's own link",
       [](TrustTest& t) { return t.Link("SH", "/bin/sh"); },
       {},
       {}},
  };
  Judge(cases);
}

TEST_F(TrustTest, AccessAcls) {
  if (std::system("command -v setfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl (Debian package acl) is not installed";
  }
  // The ACL is set on what `make` returns; setfacl fails where the file system keeps none.
  const auto acl = [](const std::string& entry, const std::string& path) {
    const std::string command = "setfacl -m '" + entry + "' '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
  };
  {
    const std::string probe = temp_ / "probe";
    platform::testing::WriteFile(probe, "");
    if (!acl("u:65534:r", probe)) GTEST_SKIP() << "the file system of /tmp keeps no ACLs";
  }
  const TrustRule group{.group_may_write = true};
  const std::vector<Case> cases = {
      {"a named user may write",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         EXPECT_TRUE(acl("u:65534:rwx", file));
         return file;
       },
       {},
       {"@/KELVO/PKZIP.EXE may be written by user nobody, whom its ACL lets write (setfacl -x "
        "u:nobody @/KELVO/PKZIP.EXE)"}},
      {"a named group may write",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         EXPECT_TRUE(acl("g:65534:w", file));
         return file;
       },
       {},
       {"whom its ACL lets write (setfacl -x g:"}},
      {"a named group may write, which no rule for the owning group allows",
       [&](TrustTest& t) {
         const std::string folder = t.Folder("BRIDGE", 0770);
         EXPECT_TRUE(acl("g:65534:rwx", folder));
         return folder;
       },
       group,
       {"@/BRIDGE may be written by group", "or chmod +t where others must write there)"}},
      {"a named user may only read",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         EXPECT_TRUE(acl("u:65534:rx", file));
         return file;
       },
       {},
       {}},
      {"a named user's write is masked away",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         EXPECT_TRUE(acl("u:65534:rwx,m::rx", file));
         return file;
       },
       {},
       {}},
      // The mode's group bits are the mask: they show a write that the group itself lacks.
      {"the mask lets write, the owning group may not",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE", 0755);
         EXPECT_TRUE(acl("u:0:rwx,g::rx,m::rwx", file));
         return file;
       },
       {},
       {}},
      {"a folder on the way a named user may write",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         EXPECT_TRUE(acl("u:65534:rwx", t.base_ + "/KELVO"));
         return file;
       },
       {},
       {"@/KELVO may be written by user nobody"}},
      {"a sticky folder a named user may write",
       [&](TrustTest& t) {
         const std::string file = t.File("KELVO/PKZIP.EXE");
         chmod((t.base_ + "/KELVO").c_str(), 01755);
         EXPECT_TRUE(acl("u:65534:rwx", t.base_ + "/KELVO"));
         return file;
       },
       {},
       {}},
  };
  Judge(cases);
}

TEST_F(TrustTest, DosPathsResolveAsTheRunResolvesThem) {
  platform::testing::ScopedEnvironment env;
  env.Set("DOSDRIVE_C", base_);
  File("kelvo/pkzip.exe", 0777);
  File("kelvo/command.com", 0755);
  EXPECT_NE(platform::UntrustedFileWhy("C:\\KELVO\\PKZIP.EXE").find(base_ + "/kelvo/pkzip.exe"),
            std::string::npos);
  EXPECT_EQ(platform::UntrustedFileWhy("c:\\kelvo\\command.com"), "");
  // Nothing there to judge: a missing file, a missing drive, a device.
  EXPECT_EQ(platform::UntrustedFileWhy("C:\\KELVO\\NONE.EXE"), "");
  EXPECT_EQ(platform::UntrustedFileWhy("Q:\\KELVO\\PKZIP.EXE"), "");
  EXPECT_EQ(platform::UntrustedFileWhy("C:\\KELVO\\NUL"), "");
  EXPECT_EQ(platform::UntrustedFileWhy(""), "");
}

// The run judges the archiver once and passes it so marked: only a program the rule trusts,
// and no script (whose interpreter the child's one lstat does not see).
TEST_F(TrustTest, AKeptProgramIsMarkedOnlyWhenTrustedAndNoScript) {
  platform::testing::ScopedEnvironment env;
  env.Set("DOSDRIVE_C", base_);
  struct MarkCase {
    const char* name;
    std::function<void(TrustTest&)> make;  // makes C:\KELVO\PKZIP.EXE
    bool marked;
  };
  const std::vector<MarkCase> cases = {
      {"a private program", [](TrustTest& t) { t.File("KELVO/PKZIP.EXE"); }, true},
      {"mode 0777", [](TrustTest& t) { t.File("KELVO/PKZIP.EXE", 0777); }, false},
      {"in a folder others may write",
       [](TrustTest& t) {
         t.Folder("KELVO", 0777);
         t.File("KELVO/PKZIP.EXE");
       },
       false},
      {"a script", [](TrustTest& t) { t.File("KELVO/PKZIP.EXE", 0755, "#!/bin/sh\n"); }, false},
      {"missing", [](TrustTest& t) { t.Folder("KELVO"); }, false},
  };
  int n = 0;
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = temp_ / ("mark" + std::to_string(++n));
    fs::create_directory(base_);
    chmod(base_.c_str(), 0755);
    env.Set("DOSDRIVE_C", base_);
    c.make(*this);
    platform::dos_path::ForgetKept();
    platform::dos_path::Keep("C:\\KELVO\\PKZIP.EXE");
    platform::JudgeKeptProgram("C:\\KELVO\\PKZIP.EXE");
    EXPECT_EQ(platform::dos_path::Resolve("C:\\KELVO\\PKZIP.EXE").judged_trusted, c.marked);
  }
  platform::dos_path::ForgetKept();
}

TEST_F(TrustTest, ARelativePathCountsFromTheWorkingFolder) {
  platform::testing::SavedWorkingDirectory saved;
  File("KELVO/PKZIP.EXE", 0777);
  ASSERT_EQ(chdir((base_ + "/KELVO").c_str()), 0);
  EXPECT_NE(platform::UntrustedHostPathWhy("PKZIP.EXE").find(base_ + "/KELVO/PKZIP.EXE may be"),
            std::string::npos);
  EXPECT_NE(platform::UntrustedHostPathWhy("./../KELVO/PKZIP.EXE").find(base_ + "/KELVO/PKZIP"),
            std::string::npos);
}

TEST(ScriptInterpreter, TheFirstLineNamesIt) {
  EXPECT_EQ(platform::ScriptInterpreter("#!/bin/sh\nexit 0\n"), "/bin/sh");
  EXPECT_EQ(platform::ScriptInterpreter("#! \t/usr/bin/env python3\n"), "/usr/bin/env");
  EXPECT_EQ(platform::ScriptInterpreter("#!/bin/sh"), "/bin/sh");
  EXPECT_EQ(platform::ScriptInterpreter("#!\n/bin/sh\n"), "");
  EXPECT_EQ(platform::ScriptInterpreter("#!   "), "");
  EXPECT_EQ(platform::ScriptInterpreter("\x7f"
                                        "ELF"),
            "");
  EXPECT_EQ(platform::ScriptInterpreter(""), "");
}

}  // namespace
