// kelvo-command is run as built (KELVO_BIN_DIR), in a temporary directory holding small
// shell scripts as its programs. No drive is set, so that directory is on Z:.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/fd.h"
#include "platform/test_support.h"

namespace {

namespace fs = std::filesystem;

using platform::testing::ReadFile;
using platform::testing::ScopedEnvironment;
using platform::testing::SplitAtNul;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// A kelvo-command that hangs (on a FIFO, say) is ended by this alarm, which the execve keeps,
// instead of holding up the whole run.
constexpr unsigned kRunLimitS = 10;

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
    alarm(kRunLimitS);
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

/// The DOS message first, then what it is about, and last the command it came from (which
/// names the archive the program was to work on).
void ExpectMessage(const std::string& err, const std::string& message, std::string command) {
  EXPECT_TRUE(err.rfind(message + ": ", 0) == 0 || err.rfind(message + " (in: ", 0) == 0) << err;
  command = command.substr(command.find_first_not_of(" ", 2));
  const std::string tail = " (in: " + command + ")\n";
  EXPECT_TRUE(err.size() > tail.size() &&
              err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
      << err;
}

TEST_F(CommandTest, UsageWithoutACommand) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"/C"}, {"/C", "   "}, {"/c\t"}, {"ARGS"}, {"-c", "ARGS"}, {"/X", "ARGS"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(arguments.empty() ? "(none)" : arguments[0]);
    const Result result = Run(arguments);
    EXPECT_EQ(result.exit_code, 2);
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
    EXPECT_EQ(result.exit_code, 127);
    ExpectMessage(result.err, "Bad command or file name", command);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(Run({"/CNOSUCH >out.txt"}).err,
            "Bad command or file name: NOSUCH (in: NOSUCH >out.txt)\n");
  EXPECT_FALSE(Exists("out.txt")) << "no output file for a command that did not run";
}

TEST_F(CommandTest, FindsTheProgram) {
  // A board tree may hold links to installed programs.
  fs::create_symlink(dir_ / "pick.exe", dir_ / "linked.com");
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
      {{"/CLINKED"}, "EXE\n"},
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
    EXPECT_EQ(SplitAtNul(ReadFile(dir_ / "args.out").value_or("")), c.words);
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
    EXPECT_EQ(result.exit_code, 127);
    EXPECT_EQ(result.err.rfind("Bad command or file name: ", 0), 0u) << result.err;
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
      {"/CCAT <con", "typed\n", "typed\n", "", ""},  // CON: our own standard input
      {"/CCAT <in.txt <CON", "typed\n", "typed\n", "", ""},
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

// What stands at a redirection's name decides nothing but the refusal: a link (in our own
// folder, or planted by another user in a world-writable one) is never followed, and a FIFO,
// a socket or a device node is refused at once instead of holding the open. In every case
// the program does not run and nothing is written anywhere.
TEST_F(CommandTest, RedirectionThatCannotBeOpened) {
  WriteFile(dir_ / "readonly.txt", "keep\n", 0444);
  WriteFile(dir_ / "victim.txt", "keep\n");
  fs::create_symlink(dir_ / "victim.txt", dir_ / "link.txt");
  fs::create_symlink(dir_ / "planted.txt", dir_ / "dangling.txt");
  fs::create_symlink(dir_ / "sub", dir_ / "sublink");
  // A shared temporary folder, as /tmp is: anyone may plant a name there.
  fs::create_directory(dir_ / "pub");
  chmod((dir_ / "pub").c_str(), 01777);
  fs::create_symlink(dir_ / "victim.txt", dir_ / "pub/BANNER$$.TMP");
  fs::create_symlink(dir_ / "pub/planted.txt", dir_ / "pub/OUT.TXT");
  if (geteuid() == 0) {
    // Planted by another user: as root, the kernel's own guard against following such a
    // link in a sticky folder does not apply to a link of ours, so try both owners.
    ASSERT_EQ(lchown((dir_ / "pub/OUT.TXT").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((dir_ / "held.fifo").c_str(), 0666), 0);
  // With a reader, an output open of the FIFO would succeed: only the type refuses it.
  const platform::Fd reader(open((dir_ / "held.fifo").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.Valid());
  {
    const platform::Fd socket_fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir_ / "sock";
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(bind(socket_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  struct Case {
    std::string command;
    const char* message;
  };
  const Case cases[] = {
      {"/CRAN <missing.txt", "File not found"},
      {"/CRAN <NODIR\\IN.TXT", "File not found"},
      {"/CRAN <SUB", "File not found"},  // a directory
      {"/CRAN <", "File not found"},
      {"/CRAN <PRN", "File not found"},
      {"/CRAN >NODIR\\OUT.TXT", "Access denied"},
      {"/CRAN >SUB", "Access denied"},
      {"/CRAN >readonly.txt", "Access denied"},  // also for root
      {"/CRAN >>readonly.txt", "Access denied"},
      {"/CRAN >", "Access denied"},
      {"/CRAN >LPT1", "Access denied"},
      {"/CRAN >out.txt <missing.txt", "File not found"},
      // Links at the name itself, found in any case.
      {"/CRAN <link.txt", "File not found"},
      {"/CRAN <LINK.TXT", "File not found"},
      {"/CRAN <dangling.txt", "File not found"},
      {"/CRAN <sublink", "File not found"},
      {"/CRAN >link.txt", "Access denied"},
      {"/CRAN >>link.txt", "Access denied"},
      {"/CRAN >dangling.txt", "Access denied"},
      {"/CRAN >>DANGLING.TXT", "Access denied"},
      {"/CRAN <PUB\\BANNER$$.TMP >NUL", "File not found"},
      {"/CRAN >PUB\\BANNER$$.TMP", "Access denied"},
      {"/CRAN <PUB\\OUT.TXT", "File not found"},
      {"/CRAN >PUB\\OUT.TXT", "Access denied"},
      {"/CRAN >>pub\\out.txt", "Access denied"},
      // Entries that are no DOS file.
      {"/CRAN <fifo", "File not found"},
      {"/CRAN >fifo", "Access denied"},
      {"/CRAN >>FIFO", "Access denied"},
      {"/CRAN <held.fifo", "File not found"},
      {"/CRAN >held.fifo", "Access denied"},
      {"/CRAN >>held.fifo", "Access denied"},
      {"/CRAN <sock", "File not found"},
      {"/CRAN >sock", "Access denied"},
      {"/CRAN </dev/zero", "File not found"},
      {"/CRAN <\\DEV\\TTY", "File not found"},
      {"/CRAN >/dev/full", "Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Result result = Run({c.command});
    EXPECT_EQ(result.exit_code, 125) << "ended at once, not by the alarm";
    ExpectMessage(result.err, c.message, c.command);
    EXPECT_FALSE(Exists("ran.out")) << "the program must not run";
    EXPECT_EQ(ReadFile(dir_ / "readonly.txt"), "keep\n");
    EXPECT_EQ(ReadFile(dir_ / "victim.txt"), "keep\n");
    EXPECT_FALSE(Exists("out.txt")) << "no output file for a command that did not run";
    EXPECT_FALSE(Exists("planted.txt"));
    EXPECT_FALSE(Exists("pub/planted.txt"));
    for (const char* link : {"link.txt", "dangling.txt", "pub/BANNER$$.TMP", "pub/OUT.TXT"}) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / link))) << link << " left as it was";
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "fifo")));
  }
}

// A link on the way to the file is the host administrator's business and is followed; only
// the name's own entry must be a file.
TEST_F(CommandTest, LinksOnTheWayAreFollowed) {
  fs::create_symlink(dir_ / "sub", dir_ / "sublink");
  EXPECT_EQ(Run({"/CCAT <SUBLINK\\IN.TXT"}).out, "from sub\n");
  const Result result = Run({"/CCAT <in.txt >sublink\\out.txt"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReadFile(dir_ / "sub/out.txt"), "banner line 1\r\nline 2\r\n");
}

// A program that the run which started us judged trusted, passed so marked, is not walked
// again while its name leads to the entry judged, still written by nobody else; any other is
// judged here. The program lies in a folder that anyone may write (the walk refuses it), so
// that only a skipped walk runs it.
TEST_F(CommandTest, AProgramTheRunJudgedIsJudgedAgainOnlyWhenChanged) {
  const fs::path open_dir = dir_ / "open";
  fs::create_directory(open_dir);
  chmod(open_dir.c_str(), 0777);
  environment_.Set("DOSDRIVE_C", open_dir.string());
  const fs::path program = open_dir / "ran.com";
  const auto make_program = [&] {
    WriteFile(open_dir / "ran.new", "#!/bin/sh\n: > \"${0%/*}/ran.out\"\n", 0755);
    fs::rename(open_dir / "ran.new", program);
  };
  // What a run passes when it has judged the program: made by the run's own code.
  const auto mark = [&] {
    struct stat info = {};
    EXPECT_EQ(lstat(program.c_str(), &info), 0);
    platform::dos_path::ForgetKept();
    platform::dos_path::Keep("C:\\RAN.COM");
    platform::dos_path::MarkTrusted("C:\\RAN.COM", info);
    platform::dos_path::PassKept();
    const char* passed = std::getenv(platform::dos_path::kKeptPathsVariable);
    const std::string value = passed == nullptr ? "" : passed;
    unsetenv(platform::dos_path::kKeptPathsVariable);
    platform::dos_path::ForgetKept();
    environment_.Set(platform::dos_path::kKeptPathsVariable, value);
  };
  const auto ran = [&] {
    const bool found = fs::exists(open_dir / "ran.out");
    fs::remove(open_dir / "ran.out");
    return found;
  };
  make_program();
  EXPECT_EQ(Run({"/CC:\\RAN.COM"}).exit_code, 126) << "not judged by the run: walked";
  EXPECT_FALSE(ran());

  mark();
  Result result = Run({"/CC:\\RAN.COM"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(ran());

  chmod(program.c_str(), 0775);  // the same file, now writable by its group
  result = Run({"/CC:\\RAN.COM"});
  EXPECT_EQ(result.exit_code, 126);
  EXPECT_FALSE(ran());
  chmod(program.c_str(), 0755);
  EXPECT_EQ(Run({"/CC:\\RAN.COM"}).exit_code, 0);
  EXPECT_TRUE(ran());

  make_program();  // another file at the name since
  result = Run({"/CC:\\RAN.COM"});
  EXPECT_EQ(result.exit_code, 126);
  ExpectMessage(result.err, "Access denied", "/CC:\\RAN.COM");
  EXPECT_FALSE(ran());
}

TEST_F(CommandTest, HelpAndVersionAlone) {
  const Result help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: kelvo-command /C", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const Result version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "kelvo-command " KELVO_VERSION "\n");
  EXPECT_EQ(version.err, "");
  // Anywhere else they are no options: the usage error, or words of a command.
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    const char* err_start;
  };
  const Case cases[] = {
      {{"--help", "/CRAN"}, 2, "Usage: kelvo-command /C"},
      {{"--HELP"}, 2, "Usage: kelvo-command /C"},
      {{"-h"}, 2, "Usage: kelvo-command /C"},
      {{"/C--version"}, 127, "Bad command or file name: --version (in: --version)\n"},
      {{"/CRAN --version"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    const Result result = Run(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    EXPECT_EQ(result.err.empty(), *c.err_start == '\0') << result.err;
  }
  EXPECT_TRUE(Exists("ran.out")) << "the command with --version as its argument ran";
}

TEST_F(CommandTest, ExitCodeIsTheProgramsOwn) {
  EXPECT_EQ(Run({"/CEXIT7"}).exit_code, 7);
  EXPECT_EQ(Run({"/CEXIT7 <in.txt >NUL"}).exit_code, 7);
  EXPECT_EQ(Run({"/CARGS"}).exit_code, 0);
}

}  // namespace
