// kelvo-command is run as built (KELVO_BIN_DIR), in a temporary directory holding small
// shell scripts as its programs. No drive is set, so that directory is on Z:.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace {

namespace fs = std::filesystem;

using platform::testing::ScopedEnvironment;
using platform::testing::SplitAtNul;
using platform::testing::TempDir;
using platform::testing::WriteFile;

std::string ReadFile(const std::string& path) {
  return platform::testing::ReadFile(path).value_or("");
}

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs kelvo-command with the arguments in `directory`, `input` on its standard input.
Result RunCommand(const std::vector<std::string>& arguments, const std::string& directory,
                  const std::string& input = "") {
  Result result;
  const char* bin_dir = std::getenv("KELVO_BIN_DIR");
  if (bin_dir == nullptr) {
    ADD_FAILURE() << "KELVO_BIN_DIR is not set";
    return result;
  }
  const std::string program = std::string(bin_dir) + "/kelvo-command";
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    if (chdir(directory.c_str()) != 0) _exit(120);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) {
    ADD_FAILURE() << "write";
  }
  close(in_pipe[1]);
  platform::testing::ReadUntilEnd(out_pipe[0], result.out, err_pipe[0], result.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A board directory with programs for the interpreter to run.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.UnsetDrives();
    // Records its arguments, each followed by a NUL.
    WriteFile(dir_ / "args.com",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"${0%/*}/args.out\"\n",
              0755);
    WriteFile(dir_ / "cat.com", "#!/bin/sh\nexec cat\n", 0755);
    WriteFile(dir_ / "exit7.com", "#!/bin/sh\nexit 7\n", 0755);
    // Leaves a mark that it ran.
    WriteFile(dir_ / "ran.com", "#!/bin/sh\n: > \"${0%/*}/ran.out\"\n", 0755);
    WriteFile(dir_ / "pick.com", "#!/bin/sh\necho COM\n", 0755);
    WriteFile(dir_ / "pick.exe", "#!/bin/sh\necho EXE\n", 0755);
    WriteFile(dir_ / "only.exe", "#!/bin/sh\necho ONLY\n", 0755);
    WriteFile(dir_ / "batch.bat", "#!/bin/sh\necho BAT\n", 0755);
    WriteFile(dir_ / "noexec.com", "#!/bin/sh\necho NOEXEC\n", 0644);
    WriteFile(dir_ / "in.txt", "banner line 1\r\nline 2\r\n");
    fs::create_directory(dir_ / "sub");
    WriteFile(dir_ / "sub/in.txt", "from sub\n");
    fs::create_directory(dir_ / "dir.com");
  }

  Result Run(const std::vector<std::string>& arguments, const std::string& input = "") {
    return RunCommand(arguments, dir_.Path(), input);
  }
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir_ / name)); }

  TempDir dir_{"kelvo-command-"};
  ScopedEnvironment environment_;
};

TEST_F(CommandTest, UsageWithoutACommand) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"/C"}, {"/C", "   "}, {"/c\t"}, {"ARGS"}, {"-c", "ARGS"}, {"/X", "ARGS"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? "(none)" : arguments[0]);
    const Result result = Run(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err.rfind("Usage: kelvo-command /C", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(Exists("args.out"));
  }
}

TEST_F(CommandTest, BadCommandOrFileName) {
  const std::vector<std::string> cases = {
      "/CNOSUCH",
      "/C NOSUCH.EXE",
      "/CBATCH",  // .BAT is not tried
      "/CNOEXEC",
      "/CDIR",
      "/CSUB",  // not executable, directories
      "/CNUL",
      "/CZZ:\\ARGS",
      "/CQ:ARGS",  // a device, invalid and missing drives
      "/CSUB\\..\\..\\NOSUCH\\ARGS",
  };
  for (const std::string& command : cases) {
    SCOPED_TRACE(command);
    const Result result = Run({command});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Bad command or file name\n");
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(Run({"/CNOSUCH >out.txt"}).err, "Bad command or file name\n");
  EXPECT_FALSE(Exists("out.txt")) << "no output file for a command that did not run";
}

TEST_F(CommandTest, FindsTheProgram) {
  struct Case {
    std::vector<std::string> arguments;
    const char* out;
  };
  const Case cases[] = {
      {{"/CPICK"}, "COM\n"},  // .COM before .EXE
      {{"/Cpick.exe"}, "EXE\n"},
      {{"/CONLY"}, "ONLY\n"},
      {{"/c", "pick"}, "COM\n"},
      {{"/C.\\SUB\\..\\PICK.EXE"}, "EXE\n"},
      {{"/C" + dir_.Path() + "/pick.exe"}, "EXE\n"},  // a host path on Z:
      {{"/CZ:" + dir_.Path() + "/PICK"}, "COM\n"},
      {{"/CBATCH.BAT"}, "BAT\n"},  // named as it is, it is a program like any other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

TEST_F(CommandTest, ArgumentsArriveAsSeparateWords) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{"/CARGS"}, {}},
      {{"/CARGS a  b\tc "}, {"a", "b", "c"}},
      {{"/C", "ARGS", "-Z", "-k", "C:\\CD\\3\\FOO.ZIP"}, {"-Z", "-k", "C:\\CD\\3\\FOO.ZIP"}},
      {{"/CARGS \"two words\""}, {"\"two", "words\""}},  // no quoting
      {{"/CARGS ;touch canary & $(touch canary) `touch canary` | touch canary"},
       {";touch", "canary", "&", "$(touch", "canary)", "`touch", "canary`", "|", "touch",
        "canary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    fs::remove(dir_ / "args.out");
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(SplitAtNul(ReadFile(dir_ / "args.out")), c.words);
    EXPECT_FALSE(Exists("canary"));
  }
}

TEST_F(CommandTest, NoCharacterOfANameRunsAnything) {
  const std::vector<std::string> cases = {
      "/C;touch canary",  "/Cx;touch canary", "/Cx&touch canary",  "/C$(touch canary)",
      "/C`touch canary`", "/C|touch canary",  "/C-c touch canary", "/C-",
      "/C&&touch canary", "/C\ntouch canary",
  };
  for (const std::string& command : cases) {
    SCOPED_TRACE(command);
    const Result result = Run({command});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Bad command or file name\n");
    EXPECT_FALSE(Exists("canary"));
  }
}

TEST_F(CommandTest, Redirections) {
  WriteFile(dir_ / "old.txt", "old line\n");
  WriteFile(dir_ / "long.txt", std::string(1000, 'L'));
  struct Case {
    std::string command;
    std::string input;  // on kelvo-command's own standard input
    std::string out;    // on its standard output
    std::string file;   // the file named below afterwards
    std::string name;
  };
  const std::string in = "banner line 1\r\nline 2\r\n";
  const Case cases[] = {
      {"/CCAT <in.txt >out.txt", "", "", in, "out.txt"},
      {"/CCAT < in.txt > out.txt", "", "", in, "out.txt"},
      {"/CCAT<IN.TXT>out.txt", "", "", in, "out.txt"},  // names in any case
      {"/CCAT <SUB\\IN.TXT", "", "from sub\n", "", ""},
      {"/CCAT", "typed\n", "typed\n", "", ""},                    // no redirection: our own streams
      {"/CCAT >long.txt", "short\n", "", "short\n", "long.txt"},  // replaced, not overwritten
      {"/CCAT >>old.txt", "new line\n", "", "old line\nnew line\n", "old.txt"},
      {"/CCAT >> old.txt", "new line\n", "", "old line\nnew line\n", "old.txt"},
      {"/CCAT >>fresh.txt", "first\n", "", "first\n", "fresh.txt"},
      {"/CCAT <in.txt >NUL", "", "", "", ""},
      {"/CCAT <SUB\\NUL.TXT", "", "", "", ""},  // NUL in any directory, any extension
      {"/CCAT <nul", "typed\n", "", "", ""},
      {"/CCAT >first.txt >second.txt", "x\n", "", "x\n", "second.txt"},  // the last one wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(dir_ / "out.txt");
    fs::remove(dir_ / "fresh.txt");
    WriteFile(dir_ / "old.txt", "old line\n");
    const Result result = Run({c.command}, c.input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (!c.name.empty()) {
      EXPECT_EQ(ReadFile(dir_ / c.name), c.file);
    }
    EXPECT_FALSE(Exists("NUL")) << "no file of a device's name";
    EXPECT_FALSE(Exists("nul"));
  }
}

TEST_F(CommandTest, RedirectionThatCannotBeOpened) {
  WriteFile(dir_ / "readonly.txt", "keep\n", 0444);
  WriteFile(dir_ / "victim.txt", "keep\n");
  fs::create_symlink(dir_ / "victim.txt", dir_ / "link.txt");
  struct Case {
    std::string command;
    const char* message;
  };
  const Case cases[] = {
      {"/CRAN <missing.txt", "File not found\n"},
      {"/CRAN <NODIR\\IN.TXT", "File not found\n"},
      {"/CRAN <SUB", "File not found\n"},  // a directory
      {"/CRAN <", "File not found\n"},
      {"/CRAN <PRN", "File not found\n"},
      {"/CRAN >NODIR\\OUT.TXT", "Access denied\n"},
      {"/CRAN >SUB", "Access denied\n"},
      {"/CRAN >readonly.txt", "Access denied\n"},  // also for root
      {"/CRAN >>readonly.txt", "Access denied\n"},
      {"/CRAN >>link.txt", "Access denied\n"},  // never appended through a link
      {"/CRAN >", "Access denied\n"},
      {"/CRAN >LPT1", "Access denied\n"},
      {"/CRAN >out.txt <missing.txt", "File not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Result result = Run({c.command});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_FALSE(Exists("ran.out")) << "the program must not run";
    EXPECT_EQ(ReadFile(dir_ / "readonly.txt"), "keep\n");
    EXPECT_EQ(ReadFile(dir_ / "victim.txt"), "keep\n");
    EXPECT_FALSE(Exists("out.txt")) << "no output file for a command that did not run";
  }
}

TEST_F(CommandTest, OutputReplacesALinkInsteadOfFollowingIt) {
  WriteFile(dir_ / "victim.txt", "keep\n");
  fs::create_symlink(dir_ / "victim.txt", dir_ / "out.txt");
  fs::create_symlink(dir_ / "planted.txt", dir_ / "dangling.txt");
  EXPECT_EQ(Run({"/CCAT <in.txt >out.txt"}).exit_code, 0);
  EXPECT_EQ(Run({"/CCAT <in.txt >dangling.txt"}).exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "victim.txt"), "keep\n");
  EXPECT_FALSE(Exists("planted.txt"));
  for (const char* name : {"out.txt", "dangling.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / name)));
    EXPECT_EQ(ReadFile(dir_ / name), "banner line 1\r\nline 2\r\n");
  }
}

TEST_F(CommandTest, ExitCodeIsTheProgramsOwn) {
  EXPECT_EQ(Run({"/CEXIT7"}).exit_code, 7);
  EXPECT_EQ(Run({"/CEXIT7 <in.txt >NUL"}).exit_code, 7);
  EXPECT_EQ(Run({"/CARGS"}).exit_code, 0);
}

}  // namespace
