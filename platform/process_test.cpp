#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/test_child.h"
#include "platform/test_support.h"

namespace {

using platform::testing::ChildRun;
using platform::testing::RunInChild;

// No drive set: Z: is the host root, so host paths work as DOS paths. The drives are put
// back when it ends, so that no test depends on another's order.
struct NoDrives {
  NoDrives() { environment.UnsetDrives(); }
  platform::testing::ScopedEnvironment environment;
};

struct TempDir : platform::testing::TempDir {
  TempDir() : platform::testing::TempDir("kelvo-process-") {}
};

using platform::testing::SplitAtNul;
using platform::testing::WriteFile;

std::string ReadFile(const std::string& path) {
  return platform::testing::ReadFile(path).value_or("");
}

void InitWith(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  platform::Init(static_cast<int>(arguments.size()), argv.data());
}

TEST(Process, EnvValueFoldsAndCutsTheName) {
  const std::string name31 = "KELVOTESTNAMEOFTHIRTYONELETTERS";
  ASSERT_EQ(name31.size(), 31u);
  setenv("KELVOTESTVAR", "C:\\RA", 1);
  setenv(name31.c_str(), "cut name", 1);
  setenv("kelvotestlower", "only in lower case", 1);
  setenv("KELVOTESTLONG", std::string(300, 'v').c_str(), 1);
  setenv("KELVOTESTEQ", "B=C", 1);
  setenv("KELVOTESTEMPTY", "", 1);
  struct Case {
    std::string name;
    std::string value;
  };
  const Case cases[] = {
      {"KELVOTESTVAR", "C:\\RA"},
      {"kelvoTestVar", "C:\\RA"},
      {name31 + "XYZ", "cut name"},  // only the first 31 characters count
      {"kelvotestlower", ""},        // folded to upper case before the lookup
      {"KELVOTESTLONG", std::string(255, 'v')},
      {"KELVOTESTEQ", "B=C"},
      {"KELVOTESTEQ=B", ""},  // no name holds "="
      {"KELVOTESTVA", ""},    // no prefix match
      {"KELVOTESTEMPTY", ""},
      {"", ""},
      {std::string("KELVOTESTVAR\0", 13), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::EnvValue(c.name).Str(), c.value);
  }
}

TEST(Process, CommandTailWords) {
  struct Case {
    std::vector<std::string> arguments;  // after the program's name
    std::vector<std::string> words;
  };
  const std::string long_word(300, 'w');
  const Case cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"3"}, {"3"}},
      {{"/HIGH"}, {"/HIGH"}},
      {{"3", "/high"}, {"3", "/high"}},
      {{"", "3", ""}, {"3"}},
      {{" a \t\x01 b\r\n", "c"}, {"a", "b", "c"}},  // runs of bytes 0 to 32 separate
      {{"a\x7f\x80\xff"}, {"a\x7f\x80\xff"}},       // bytes above 32 never do
      {{"\"quoted words\""}, {"\"quoted", "words\""}},
      {{long_word}, {std::string(255, 'w')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.words.size() << " words");
    std::vector<std::string> arguments = {"KELVO"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    InitWith(arguments);
    ASSERT_EQ(platform::ArgumentCount(), static_cast<int>(c.words.size()));
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(platform::ProgramArgument(static_cast<int>(i) + 1).Str(), c.words[i]);
    }
    EXPECT_TRUE(platform::ProgramArgument(platform::ArgumentCount() + 1).Empty());
    EXPECT_TRUE(platform::ProgramArgument(-1).Empty());
  }
}

std::string OwnHostPath() {
  char host[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", host, sizeof(host) - 1);
  return length > 0 ? std::string(host, static_cast<std::size_t>(length)) : std::string();
}

TEST(Process, ProgramArgumentZeroIsThisProgramOnItsDrive) {
  const std::string host = OwnHostPath();
  ASSERT_FALSE(host.empty());
  const std::string directory = host.substr(0, host.rfind('/'));
  struct Case {
    const char* drive_y;  // nullptr: no drive set at all
    const char* prefix;
  };
  const Case cases[] = {{nullptr, "Z:\\"}, {directory.c_str(), "Y:\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    NoDrives no_drives;
    if (c.drive_y != nullptr) no_drives.environment.Set("DOSDRIVE_Y", c.drive_y);
    InitWith({"KELVO", "3"});
    const std::string own = platform::ProgramArgument(0).Str();
    EXPECT_EQ(own.rfind(c.prefix, 0), 0u) << own;
    for (char ch : own) EXPECT_FALSE(ch >= 'a' && ch <= 'z') << own;
    if (c.drive_y != nullptr) {
      EXPECT_EQ(own.find('\\', 3), std::string::npos) << own;
    }
    // The DOS name leads back to the running executable.
    const platform::dos_path::Resolved back = platform::dos_path::Resolve(own);
    EXPECT_EQ(back.error, 0) << own;
    EXPECT_EQ(std::filesystem::canonical(back.host.Str()), std::filesystem::canonical(host)) << own;
  }
}

// The path the program was started by: a link in a board tree names the link, not what it
// leads to, so that the templates beside the link are found.
TEST(Process, ProgramArgumentZeroIsThePathItWasStartedBy) {
  const std::string executable = OwnHostPath();
  ASSERT_FALSE(executable.empty());
  TempDir board;
  const std::string drive = board / "c";
  std::filesystem::create_directories(drive + "/kelvo/bin");
  std::filesystem::create_directories(drive + "/real");
  std::filesystem::create_symlink(executable, drive + "/kelvo/KELVO");
  std::filesystem::create_symlink(executable, drive + "/kelvo/kelvo-linked-name");
  // A folder on the way that is itself a link is resolved: the drive is where it leads.
  std::filesystem::create_directory_symlink(drive + "/kelvo", board / "via");
  // Another program under the name argv[0] gives: not this one, so this one is named.
  WriteFile(drive + "/real/OTHER", "#!/bin/sh\n");
  std::filesystem::permissions(drive + "/real/OTHER", std::filesystem::perms::owner_all);

  struct Case {
    const char* name;
    std::string argv0;
    const char* host_path;  // nullptr: leave PATH as it is
    std::string expected;
  };
  const Case cases[] = {
      {"absolute link", drive + "/kelvo/KELVO", nullptr, "C:\\KELVO\\KELVO"},
      {"relative link", "c/kelvo/KELVO", nullptr, "C:\\KELVO\\KELVO"},
      {"link with a long name", drive + "/kelvo/kelvo-linked-name", nullptr, ""},
      {"folder link on the way", board / "via/KELVO", nullptr, "C:\\KELVO\\KELVO"},
      {"bare name in the host PATH", "KELVO", "/nonexistent::kelvo/bin:kelvo", "C:\\KELVO\\KELVO"},
      {"argv[0] of another program", drive + "/real/OTHER", nullptr, "Z:"},
      {"bare name not in the host PATH", "KELVO", "/nonexistent", "Z:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScopedEnvironment env;
    env.UnsetDrives();
    env.Set("DOSDRIVE_C", drive);
    if (c.host_path != nullptr) env.Set("PATH", c.host_path);
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(c.host_path != nullptr ? drive : board.Path());
    InitWith({c.argv0, "3"});
    std::filesystem::current_path(cwd);
    const std::string own = platform::ProgramArgument(0).Str();
    if (c.expected == "Z:") {
      // The running executable itself, wherever it lies.
      EXPECT_EQ(own.rfind("Z:\\", 0), 0u) << own;
    } else if (c.expected.empty()) {
      // A long name is shown as its 8.3 alias, in the link's folder.
      EXPECT_EQ(own.rfind("C:\\KELVO\\", 0), 0u) << own;
      EXPECT_NE(own.find('~'), std::string::npos) << own;
      const platform::dos_path::Resolved back = platform::dos_path::Resolve(own);
      EXPECT_EQ(back.host.Str(), drive + "/kelvo/kelvo-linked-name") << own;
    } else {
      EXPECT_EQ(own, c.expected);
    }
  }
}

// An independent count of the weekday of a Gregorian date (0 = Sunday).
int WeekdayOf(int year, int month, int day) {
  static const int kMonthOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kMonthOffset[month - 1] + day) % 7;
}

TEST(Process, LocalTimeFollowsTz) {
  // Retried when a second boundary falls between the two readings.
  for (int attempt = 0; attempt < 5; ++attempt) {
    setenv("TZ", "UTC0", 1);
    const platform::TimeOfDayValue utc = platform::TimeOfDay();
    setenv("TZ", "EAST-14", 1);
    const platform::TimeOfDayValue east = platform::TimeOfDay();
    // Back to the first zone: a change back counts like any other.
    setenv("TZ", "UTC0", 1);
    const platform::TimeOfDayValue back = platform::TimeOfDay();
    if (utc.second != east.second || east.second != back.second) continue;
    EXPECT_EQ(east.hour, (utc.hour + 14) % 24);
    EXPECT_EQ(back.hour, utc.hour);
    EXPECT_EQ(east.minute, utc.minute);
    EXPECT_GE(utc.hundredths, 0);
    EXPECT_LE(utc.hundredths, 99);
    break;
  }
  unsetenv("TZ");
  const platform::DateValue date = platform::CurrentDate();
  EXPECT_GE(date.year, 2024);
  EXPECT_GE(date.month, 1);
  EXPECT_LE(date.month, 12);
  EXPECT_GE(date.day, 1);
  EXPECT_LE(date.day, 31);
  EXPECT_EQ(date.weekday, WeekdayOf(date.year, date.month, date.day));
}

TEST(Process, SleepMillisecondsWaits) {
  const auto start = std::chrono::steady_clock::now();
  platform::SleepMilliseconds(120);
  platform::SleepMilliseconds(0);
  platform::SleepMilliseconds(-5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST(Process, RunChildReportsWhatCannotStart) {
  NoDrives no_drives;
  TempDir dir;
  WriteFile(dir / "plain.txt", "not a program\n", 0644);
  WriteFile(dir / "garbage.exe", "MZ not really\n", 0755);
  std::filesystem::create_directory(dir / "SUBDIR");
  struct Case {
    std::string program;
    int code;  // -1: any non-zero code
  };
  const Case cases[] = {
      {"", platform::kFileNotFound},
      {dir / "MISSING.EXE", platform::kFileNotFound},
      {dir / "NODIR/X.EXE", platform::kPathNotFound},
      {dir / "SUBDIR", platform::kAccessDenied},
      {dir / "plain.txt", platform::kAccessDenied},
      {dir / "NUL", platform::kAccessDenied},
      {dir / "garbage.exe", -1},  // executable bits but no format the host knows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const int code = platform::RunChild(c.program, "/C anything");
    if (c.code < 0) {
      EXPECT_NE(code, 0);
    } else {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(Process, RunChildTellsTheChildsExitCode) {
  NoDrives no_drives;
  TempDir dir;
  WriteFile(dir / "no-interpreter.sh", "#!/nonexistent/sh\nexit 0\n", 0755);
  WriteFile(dir / "exit.sh", "#!/bin/sh\nexit 9\n", 0755);
  WriteFile(dir / "killed.sh", "#!/bin/sh\nkill -TERM $$\n", 0755);
  WriteFile(dir / "fine.sh", "#!/bin/sh\nexit 0\n", 0755);
  struct Case {
    const char* name;
    int code;
    int exit_code;  // -1: none ran
  };
  const Case cases[] = {
      {"no-interpreter.sh", platform::kBadFormat, -1},
      {"MISSING.EXE", platform::kFileNotFound, -1},
      {"exit.sh", platform::kOk, 9},
      {"killed.sh", platform::kOk, 128 + SIGTERM},
      {"fine.sh", platform::kOk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::RunChild(dir / c.name, "x"), c.code);
    EXPECT_EQ(platform::ChildExitCode(), c.exit_code);
  }
}

// Records its own name and arguments, each followed by a NUL, and the signals it starts
// with ignored; then does what the environment asks of it.
constexpr const char* kRecorder =
    "#!/bin/sh\n"
    "dir=${0%/*}\n"
    "printf '%s\\0' \"$0\" \"$@\" > \"$dir/args\"\n"
    "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > \"$dir/ignored\"\n"
    "if [ -n \"$KELVO_TEST_SIGNAL_PARENT\" ]; then kill -INT $PPID; kill -QUIT $PPID; fi\n"
    "exit 3\n";

// Signals 2 (SIGINT) and 3 (SIGQUIT) in the hexadecimal mask of /proc/PID/status.
bool IgnoresInterrupts(const std::string& hex_mask) {
  const unsigned long long mask = std::stoull(hex_mask, nullptr, 16);
  return (mask & (1ull << (SIGINT - 1))) != 0 && (mask & (1ull << (SIGQUIT - 1))) != 0;
}

TEST(Process, RunChildPassesTheTailWholeWithoutAShell) {
  NoDrives no_drives;
  TempDir dir;
  WriteFile(dir / "rec.sh", kRecorder, 0755);
  const std::string canary = dir / "canary";
  const std::vector<std::string> tails = {
      "/CC:\\UTIL\\PKZIP.EXE -Z -k C:\\CD\\3\\FOO.ZIP <C:\\TEMP\\BANNER$$.TMP >NUL",
      "a; touch " + canary + " & $(touch " + canary + ") `touch " + canary + "` > " + canary,
      "  spaced   out  ",
      "",
      std::string(300, 'x'),  // longer than any DOS tail: passed whole
  };
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    std::filesystem::remove(dir / "args");
    EXPECT_EQ(platform::RunChild(dir / "rec.sh", tail), 0);  // its exit code 3 is not ours
    const std::vector<std::string> argv = SplitAtNul(ReadFile(dir / "args"));
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], dir / "rec.sh");
    EXPECT_EQ(argv[1], tail);
    EXPECT_FALSE(std::filesystem::exists(canary));
  }
}

TEST(Process, RunChildCutsTheProgramPathAt79) {
  NoDrives no_drives;
  TempDir dir;
  // A directory name that makes the path to "rec.sh" exactly 79 characters long.
  const std::size_t room = platform::kPathMax - dir.Path().size() - std::string("//rec.sh").size();
  const std::string sub = dir / std::string(room, 'd');
  std::filesystem::create_directory(sub);
  WriteFile(sub + "/rec.sh", kRecorder, 0755);
  ASSERT_EQ((sub + "/rec.sh").size(), platform::kPathMax);
  EXPECT_EQ(platform::RunChild(sub + "/rec.shIGNORED", "t"), 0);
  EXPECT_EQ(SplitAtNul(ReadFile(sub + "/args")).size(), 2u);
}

TEST(Process, RunChildWritesInTheTerminalsOwnColours) {
  NoDrives no_drives;
  TempDir dir;
  WriteFile(dir / "say.sh", "#!/bin/sh\nprintf child\n", 0755);
  const std::string program = dir / "say.sh";
  ChildRun run = RunInChild({{"TERM", "xterm"}, {"NO_COLOR", "1"}},
                            [&program] {
                              platform::SetTextAttribute(0x70);
                              platform::ConsoleWriteLine("KELVO : A.ZIP");
                              if (platform::RunChild(program, "") != 0) std::exit(3);
                              platform::ConsoleWriteLine("KELVO : B.ZIP");
                            },
                            {.output_on_terminal = true});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.terminal,
            "\x1b[0;7mKELVO : A.ZIP\r\n\x1b[0mchild\x1b[0;7mKELVO : B.ZIP\r\n\x1b[0m");
}

volatile sig_atomic_t interrupts_caught = 0;
void CountInterrupt(int) { interrupts_caught = interrupts_caught + 1; }

TEST(Process, RunChildIgnoresInterruptsOnlyWhileTheChildRuns) {
  NoDrives no_drives;
  TempDir dir;
  WriteFile(dir / "rec.sh", kRecorder, 0755);
  struct sigaction counting = {};
  counting.sa_handler = CountInterrupt;
  sigemptyset(&counting.sa_mask);
  struct sigaction saved_interrupt = {};
  struct sigaction saved_quit = {};
  sigaction(SIGINT, &counting, &saved_interrupt);
  sigaction(SIGQUIT, &counting, &saved_quit);

  // The child sends both signals to us while it runs: we must not see them.
  setenv("KELVO_TEST_SIGNAL_PARENT", "1", 1);
  interrupts_caught = 0;
  EXPECT_EQ(platform::RunChild(dir / "rec.sh", "x"), 0);
  unsetenv("KELVO_TEST_SIGNAL_PARENT");
  EXPECT_EQ(interrupts_caught, 0);
  // The child itself starts with the default actions, so Ctrl-C stops it.
  EXPECT_FALSE(IgnoresInterrupts(ReadFile(dir / "ignored")));

  struct sigaction now = {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, CountInterrupt);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, CountInterrupt);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGCHLD));
  raise(SIGINT);
  EXPECT_EQ(interrupts_caught, 1);

  // Started with Ctrl-C ignored (nohup), the child keeps ignoring it, and so do we.
  struct sigaction ignoring = {};
  ignoring.sa_handler = SIG_IGN;
  sigemptyset(&ignoring.sa_mask);
  sigaction(SIGINT, &ignoring, nullptr);
  sigaction(SIGQUIT, &ignoring, nullptr);
  EXPECT_EQ(platform::RunChild(dir / "rec.sh", "x"), 0);
  EXPECT_TRUE(IgnoresInterrupts(ReadFile(dir / "ignored")));
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  sigaction(SIGINT, &saved_interrupt, nullptr);
  sigaction(SIGQUIT, &saved_quit, nullptr);
}

TEST(Process, RunErrorReportsOnStandardOutputAndExitsWithTheCode) {
  struct Case {
    int code;
    const char* location;
    const char* line;
  };
  const Case cases[] = {
      {5, "ReadBlock", "Runtime error 005 at ReadBlock.\n"},
      {162, "CloseRecordFile", "Runtime error 162 at CloseRecordFile.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int code = c.code;
    const char* location = c.location;
    ChildRun run = RunInChild({{"TERM", "xterm"}, {"NO_COLOR", nullptr}}, [code, location] {
      // A line still in the stdio buffer comes out before the report.
      std::fputs("buffered line\n", stdout);
      platform::ConsoleWrite("screen");
      platform::RunError(code, location);
    });
    EXPECT_EQ(run.exit_status, c.code);
    EXPECT_EQ(run.standard_output, std::string("buffered line\n") + c.line);
    EXPECT_EQ(run.terminal, "screen");
  }
}

TEST(Process, RunErrorLeavesTheTerminalInItsOwnColours) {
  ChildRun run = RunInChild({{"TERM", "xterm"}, {"NO_COLOR", nullptr}},
                            [] {
                              platform::SetTextAttribute(0x1F);
                              platform::ConsoleWrite("banner");
                              platform::RunError(8, "LoadRaConfig");
                            },
                            {.output_on_terminal = true});
  EXPECT_EQ(run.exit_status, 8);
  EXPECT_EQ(run.terminal, "\x1b[0;97;44mbanner\x1b[0mRuntime error 008 at LoadRaConfig.\r\n");
}

}  // namespace
