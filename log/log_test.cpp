#include "log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/log_line.h"
#include "platform/platform.h"
#include "platform/test_child.h"
#include "platform/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using platform::DateValue;
using platform::TimeOfDayValue;

// ---- Fixture helpers -----------------------------------------------------------------

struct TempDir : platform::testing::TempDir {
  TempDir() : platform::testing::TempDir("kelvo-log-") {}
};

using platform::testing::Exists;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// The line as the board's log shows it, built here on its own from the clock values.
std::string ExpectedLine(int style, const std::string& tag, const std::string& message,
                         const DateValue& date, const TimeOfDayValue& time) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char head[64];
  if (style == 0) {
    snprintf(head, sizeof head, "> %02d-%s %02d:%02d:%02d ", date.day, kMonths[date.month - 1],
             time.hour, time.minute, time.second);
    return head + tag + " " + message + "\r\n";
  }
  snprintf(head, sizeof head, "> %02d:%02d:%02d  ", time.hour, time.minute, time.second);
  return head + message + "\r\n";
}

// The clock read before and after a write: the line carries one of the two readings.
struct ClockWindow {
  DateValue date_before, date_after;
  TimeOfDayValue time_before, time_after;
};

bool IsLineWithin(const std::string& text, int style, const std::string& tag,
                  const std::string& message, const ClockWindow& window) {
  return text == ExpectedLine(style, tag, message, window.date_before, window.time_before) ||
         text == ExpectedLine(style, tag, message, window.date_after, window.time_after);
}

/// Calls `write` between two readings of the clock.
ClockWindow Timed(const std::function<void()>& write) {
  ClockWindow window;
  window.date_before = platform::CurrentDate();
  window.time_before = platform::TimeOfDay();
  write();
  window.date_after = platform::CurrentDate();
  window.time_after = platform::TimeOfDay();
  return window;
}

// ---- Child processes -----------------------------------------------------------------

constexpr unsigned kChildLimitSeconds = 30;

/// The child's part: set up as the program would be (platform::Init), then `body`; exits
/// with 0 when `body` returns.
[[noreturn]] void RunAsTheProgram(const std::function<void()>& body) {
  char program[] = "kelvo";
  char* argv[] = {program, nullptr};
  platform::Init(1, argv);
  body();
  fflush(nullptr);
  _exit(0);
}

enum class ChildOutput {
  kPipe,      // standard output to a pipe, no terminal: console output is dropped
  kTerminal,  // a pseudo-terminal as controlling terminal and standard output
};

struct ChildOutcome {
  int exit_code = -1;  // 128 + the signal when a signal ended it
  std::string output;
  std::vector<Clock::time_point> bell_times;  // when each BEL byte arrived
  Clock::time_point ended;
};

/// Runs `body` in a child process set up as the program would be (platform::Init), exits
/// it with 0 when `body` returns, and gathers what it writes. `on_bell` runs in the parent
/// for each BEL byte the child's terminal shows.
ChildOutcome RunInChild(ChildOutput kind, const std::function<void()>& body,
                        const std::function<void(pid_t)>& on_bell = {}) {
  platform::testing::ChildSetup setup;
  setup.with_terminal = kind == ChildOutput::kTerminal;
  setup.output_on_terminal = setup.with_terminal;
  setup.limit_s = kChildLimitSeconds;  // an endless wait ends the child, and the test fails
  setup.on_bell = on_bell;
  const platform::testing::ChildRun run =
      platform::testing::RunInChild({{"TERM", "xterm"}}, body, setup);
  ChildOutcome outcome;
  outcome.exit_code = run.exit_status;
  outcome.output = setup.with_terminal ? run.terminal : run.standard_output;
  outcome.bell_times = run.bell_times;
  outcome.ended = run.ended;
  return outcome;
}

std::string RuntimeErrorLine(int code, const std::string& operation) {
  char line[64];
  snprintf(line, sizeof line, "Runtime error %03d at %s.", code, operation.c_str());
  return line;
}

// ---- Composing lines -----------------------------------------------------------------

constexpr DateValue kAugust3{2024, 8, 3, 6};
constexpr TimeOfDayValue kAt140509{14, 5, 9, 42};

TEST(LogLine, ComposesBothStylesByteForByte) {
  struct Case {
    int style;
    int level;
    std::string tag, message;
    DateValue date;
    TimeOfDayValue time;
    std::string expected;
  };
  const std::string demo = "Rebanning file \"C:\\BBS\\WORK\\1\\DEMO.ZIP\"";
  const Case cases[] = {
      {0, 0, "KLV0", demo, kAugust3, kAt140509, "> 03-Aug 14:05:09 KLV0 " + demo},
      {1, 0, "KLV0", demo, kAugust3, kAt140509, "> 14:05:09  " + demo},
      {0, 0, "KLV0", "m", {1999, 1, 1, 5}, {0, 0, 0, 0}, "> 01-Jan 00:00:00 KLV0 m"},
      {0,
       0,
       "KELVO\x8E"
       "AB",
       "m",
       {2000, 12, 31, 0},
       {23, 59, 59, 99},
       "> 31-Dec 23:59:59 KELVO\x8E"
       "AB m"},
      {0, 0, "KLV0", "", kAugust3, kAt140509, "> 03-Aug 14:05:09 KLV0 "},
      {1, 0, "KLV0", "", kAugust3, {9, 8, 7, 6}, "> 09:08:07  "},
      // Level marks.
      {1, 1, "KLV0", "m", kAugust3, kAt140509, "! 14:05:09  m"},
      {1, 2, "KLV0", "m", kAugust3, kAt140509, "? 14:05:09  m"},
      {1, 3, "KLV0", "m", kAugust3, kAt140509, "  14:05:09  m"},
      {1, 6, "KLV0", "m", kAugust3, kAt140509, "  14:05:09  m"},
      {0, 7, "KLV0", "m", kAugust3, kAt140509, "+ 03-Aug 14:05:09 KLV0 m"},
      // Bytes of the message pass unchanged.
      {1, 0, "KLV0", "a\tb\x1A\xFF", kAugust3, kAt140509, "> 14:05:09  a\tb\x1A\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::optional<Text255> line = log_writer::ComposeLogLine(
        static_cast<std::uint16_t>(c.style), static_cast<std::uint8_t>(c.level), c.tag, c.message,
        c.date, c.time);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->View(), c.expected);
  }
}

TEST(LogLine, OtherStylesGiveNoLine) {
  for (const int style : {2, 3, 128, 255}) {
    SCOPED_TRACE(style);
    EXPECT_FALSE(log_writer::ComposeLogLine(static_cast<std::uint16_t>(style), 0, "KLV0", "m",
                                            kAugust3, kAt140509)
                     .has_value());
  }
}

TEST(LogLine, LongMessageLosesItsEndAt255) {
  struct Case {
    int style;
    std::string tag;
    std::size_t message_kept;
  };
  const Case cases[] = {{0, "KLV0", 232}, {0, "KELVOTAG", 228}, {1, "KLV0", 243}};
  const std::string message = std::string(240, 'x') + std::string(60, 'y');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " style " + std::to_string(c.style));
    const std::optional<Text255> line = log_writer::ComposeLogLine(
        static_cast<std::uint16_t>(c.style), 0, c.tag, message, kAugust3, kAt140509);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->Length(), 255u);
    EXPECT_EQ(line->View().substr(255 - c.message_kept), message.substr(0, c.message_kept));
  }
}

// ---- Writing to a real file ----------------------------------------------------------

TEST(LogWrite, AppendsOneLineInEachStyle) {
  for (const int style : {0, 1}) {
    SCOPED_TRACE(style);
    TempDir dir;
    const std::string log = dir / "RA.LOG";
    log_writer::LogOpen(log, "klv0", static_cast<std::uint8_t>(style));
    EXPECT_EQ(ReadFile(log), "") << "a missing log is created empty";

    const std::string first = "Rebanning file \"C:\\BBS\\WORK\\1\\DEMO.ZIP\"";
    const ClockWindow window1 = Timed([&] { log_writer::LogWrite(0, first); });
    const std::optional<std::string> after_one = ReadFile(log);
    ASSERT_TRUE(after_one.has_value());
    EXPECT_TRUE(IsLineWithin(*after_one, style, "KLV0", first, window1)) << *after_one;

    const ClockWindow window2 = Timed([] { log_writer::LogWrite(0, "second"); });
    const std::optional<std::string> after_two = ReadFile(log);
    ASSERT_TRUE(after_two.has_value());
    ASSERT_EQ(after_two->substr(0, after_one->size()), *after_one);
    EXPECT_TRUE(
        IsLineWithin(after_two->substr(after_one->size()), style, "KLV0", "second", window2))
        << *after_two;
  }
}

TEST(LogWrite, OtherStylesWriteNothingButCreateTheFile) {
  for (const int style : {2, 7, 255}) {
    SCOPED_TRACE(style);
    TempDir dir;
    const std::string missing = dir / "NEW.LOG";
    log_writer::LogOpen(missing, "KLV0", static_cast<std::uint8_t>(style));
    EXPECT_EQ(ReadFile(missing), "");
    log_writer::LogWrite(0, "not written");
    log_writer::LogWrite(1, "not written");
    EXPECT_EQ(ReadFile(missing), "");

    const std::string existing = dir / "OLD.LOG";
    WriteFile(existing, "old line\r\n");
    log_writer::LogOpen(existing, "KLV0", static_cast<std::uint8_t>(style));
    log_writer::LogWrite(0, "not written");
    EXPECT_EQ(ReadFile(existing), "old line\r\n");
  }
}

TEST(LogOpen, LeavesAnExistingLogAsItIs) {
  TempDir dir;
  const std::string log = dir / "RA.LOG";
  WriteFile(log, "line one\r\nno line end");
  log_writer::LogOpen(log, "KLV0", 0);
  EXPECT_EQ(ReadFile(log), "line one\r\nno line end");
}

TEST(LogWrite, EndOfFileMarkInTheLast128BytesIsCutFirst) {
  struct Case {
    std::string name;
    std::string content;
    std::size_t kept;  // bytes that stand before the new line
  };
  const std::string a172(172, 'a');
  const Case cases[] = {
      {"mark well inside the last 128", std::string(200, 'a') + "\x1A" + std::string(50, 'b'), 200},
      {"first of two marks",
       std::string(200, 'a') + "\x1A"
                               "cc\x1A"
                               "dd",
       200},
      {"mark is the 128th byte from the end", a172 + "\x1A" + std::string(127, 'b'), 172},
      {"mark is the 129th byte from the end", a172 + "\x1A" + std::string(128, 'b'), 301},
      {"mark far back", std::string(100, 'a') + "\x1A" + std::string(200, 'b'), 301},
      {"short file, mark first",
       "\x1A"
       "old",
       0},
      {"mark at the very end", "line\r\n\x1A", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir / "RA.LOG";
    WriteFile(log, c.content);
    log_writer::LogOpen(log, "KLV0", 1);
    const ClockWindow window = Timed([] { log_writer::LogWrite(0, "after the mark"); });
    const std::optional<std::string> bytes = ReadFile(log);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), c.kept);
    EXPECT_EQ(bytes->substr(0, c.kept), c.content.substr(0, c.kept));
    EXPECT_TRUE(IsLineWithin(bytes->substr(c.kept), 1, "", "after the mark", window)) << *bytes;
  }
}

TEST(LogOpen, CutsThePathTo79AndTheTagTo8InUpperCase) {
  TempDir dir;
  // Pad with "./" so that the first 79 characters name LOG.TXT (or LOGS.TXT) exactly.
  const std::size_t room = 79 - dir.Path().size() - 1;
  const std::string name = room % 2 == 1 ? "LOG.TXT" : "LOGS.TXT";
  std::string path = dir.Path() + "/";
  while (path.size() + name.size() < 79) path += "./";
  path += name;
  ASSERT_EQ(path.size(), 79u);

  log_writer::LogOpen(path + "EXTRA", "kelvo\x84long", 0);
  const ClockWindow window = Timed([] { log_writer::LogWrite(0, "m"); });
  EXPECT_FALSE(Exists(dir / (name + "EXTRA")));
  const std::optional<std::string> bytes = ReadFile(dir / name);
  ASSERT_TRUE(bytes.has_value()) << "the first 79 characters name the log";
  EXPECT_TRUE(IsLineWithin(*bytes, 0, "KELVO\x8ELO", "m", window)) << *bytes;
}

TEST(LogOpen, MissingDirectoryStopsTheRunWithCode3) {
  TempDir dir;
  const std::string log = dir / "NODIR/RA.LOG";
  const ChildOutcome outcome = RunInChild(ChildOutput::kPipe, [&] {
    log_writer::LogOpen(log, "KLV0", 0);
    log_writer::LogWrite(0, "must not be reached");
  });
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.output, RuntimeErrorLine(3, "LogOpen") + "\n");
  EXPECT_FALSE(Exists(dir / "NODIR"));
}

TEST(LogWrite, EmptyPathWritesToStandardOutput) {
  TempDir dir;
  ClockWindow window;
  const ChildOutcome outcome = RunInChild(ChildOutput::kPipe, [&] {
    if (chdir(dir.Path().c_str()) != 0) _exit(99);
    log_writer::LogOpen("", "KLV0", 1);
    window = Timed([] { log_writer::LogWrite(0, "to standard output"); });
    // The child's clock readings go back through its output, after the line.
    printf("%02d%02d%02d%02d%02d%02d", window.time_before.hour, window.time_before.minute,
           window.time_before.second, window.time_after.hour, window.time_after.minute,
           window.time_after.second);
  });
  ASSERT_EQ(outcome.exit_code, 0);
  ASSERT_GE(outcome.output.size(), 12u);
  const std::string line = outcome.output.substr(0, outcome.output.size() - 12);
  const std::string clock = outcome.output.substr(outcome.output.size() - 12);
  auto at = [&clock](std::size_t i) { return std::stoi(clock.substr(i, 2)); };
  window.time_before = {at(0), at(2), at(4), 0};
  window.time_after = {at(6), at(8), at(10), 0};
  EXPECT_TRUE(IsLineWithin(line, 1, "", "to standard output", window)) << outcome.output;
  DIR* listing = opendir(dir.Path().c_str());
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (readdir(listing) != nullptr) ++entries;
  closedir(listing);
  EXPECT_EQ(entries, 2) << "no file is created";
}

TEST(LogWrite, FullDiskStopsTheRunWithCode101) {
  // A log that may grow no further, as on a full disk: opening it still works.
  TempDir dir;
  const std::string log = dir / "FULL.LOG";
  const std::string old_text(100, 'o');
  WriteFile(log, old_text);
  const ChildOutcome outcome = RunInChild(ChildOutput::kPipe, [&] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {old_text.size(), old_text.size()};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
    log_writer::LogOpen(log, "KLV0", 1);
    log_writer::LogWrite(0, "no room");
  });
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_EQ(outcome.output, RuntimeErrorLine(101, "LogWrite") + "\n");
  EXPECT_EQ(ReadFile(log), old_text) << "no part of the line is left behind";
}

// ---- Waiting for another process ------------------------------------------------------

constexpr int kHoldSeconds = 3;

/// True while another process holds the file against our opens.
bool HeldAgainstUs(const std::string& path) {
  platform::RecordFile probe;
  const int code = platform::OpenRecordFile(
      probe, path, 128,
      platform::OpenMode(platform::Access::kReadWrite, platform::Sharing::kCompatibility));
  if (code == platform::kOk) {
    platform::CloseRecordFile(probe);
    return false;
  }
  return code == platform::kAccessDenied &&
         platform::ExtendedError() == platform::kSharingViolation;
}

pid_t SpawnFlockHolder(const std::string& path) {
  const std::string seconds = std::to_string(kHoldSeconds);
  const char* argv[] = {"flock", "-x", path.c_str(), "sleep", seconds.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "flock", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return -1;
  return pid;
}

// Another node of ours, holding the log in deny-all mode.
pid_t ForkDenyAllHolder(const std::string& path) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  platform::RecordFile held;
  const int code = platform::OpenRecordFile(
      held, path, 128,
      platform::OpenMode(platform::Access::kReadWrite, platform::Sharing::kDenyAll));
  if (code != platform::kOk) _exit(code);
  sleep(kHoldSeconds);
  platform::CloseRecordFile(held);
  _exit(0);
}

TEST(LogWrite, WaitsWithToneWhileAnotherProcessHoldsTheLog) {
  struct Case {
    std::string holder;
    std::function<pid_t(const std::string&)> start;
  };
  const Case cases[] = {{"util-linux flock -x", SpawnFlockHolder},
                        {"deny-all open of another node", ForkDenyAllHolder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    TempDir dir;
    const std::string log = dir / "RA.LOG";
    WriteFile(log, "before\r\n");
    log_writer::LogOpen(log, "KLV0", 1);

    const pid_t holder = c.start(log);
    ASSERT_GT(holder, 0);
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(kHoldSeconds);
    while (!HeldAgainstUs(log) && Clock::now() < give_up) usleep(5000);
    ASSERT_TRUE(HeldAgainstUs(log)) << "the holder did not take the file";

    const ChildOutcome outcome =
        RunInChild(ChildOutput::kTerminal, [] { log_writer::LogWrite(0, "after the hold"); });
    int holder_status = 0;
    const pid_t holder_done = waitpid(holder, &holder_status, WNOHANG);
    if (holder_done == 0) waitpid(holder, &holder_status, 0);
    EXPECT_EQ(holder_done, holder) << "the line was written while the file was still held";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    EXPECT_GE(outcome.bell_times.size(), 2u) << "one tone per attempt of just over a second";
    const std::optional<std::string> bytes = ReadFile(log);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->substr(0, 8), "before\r\n");
    EXPECT_NE(bytes->find("  after the hold\r\n"), std::string::npos) << *bytes;
    EXPECT_EQ(std::count(bytes->begin(), bytes->end(), '\n'), 2);
  }
}

TEST(LogOpen, MissingLogIsCreatedWithoutWaiting) {
  TempDir dir;
  const std::string log = dir / "RA.LOG";
  const ChildOutcome outcome = RunInChild(ChildOutput::kTerminal, [&] {
    log_writer::LogOpen(log, "KLV0", 1);
    if (ReadFile(log) != "") _exit(9);
    log_writer::LogWrite(0, "first line");
  });
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_TRUE(outcome.bell_times.empty());
  const std::optional<std::string> bytes = ReadFile(log);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 12u + 10u + 2u) << *bytes;
}

TEST(LogWrite, FileThatCanNeverBeOpenedStopsAtOnceWithoutTone) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool open_in_child;  // else LogOpen runs before `make`, and LogWrite meets it
    std::string operation;
  };
  const Case cases[] = {
      {"read-only log", [](const std::string& p) { chmod(p.c_str(), 0444); }, false, "LogWrite"},
      {"read-only log at start", [](const std::string& p) { chmod(p.c_str(), 0444); }, true,
       "LogOpen"},
      {"directory of that name",
       [](const std::string& p) {
         unlink(p.c_str());
         mkdir(p.c_str(), 0755);
       },
       true, "LogOpen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir / "RA.LOG";
    WriteFile(log, "kept\r\n");
    if (!c.open_in_child) log_writer::LogOpen(log, "KLV0", 1);
    c.make(log);
    const ChildOutcome outcome = RunInChild(ChildOutput::kTerminal, [&] {
      if (c.open_in_child) log_writer::LogOpen(log, "KLV0", 1);
      log_writer::LogWrite(0, "never written");
    });
    EXPECT_EQ(outcome.exit_code, 5);
    EXPECT_TRUE(outcome.bell_times.empty()) << "nothing to wait for";
    EXPECT_NE(outcome.output.find(RuntimeErrorLine(5, c.operation)), std::string::npos)
        << outcome.output;
  }
}

struct rlimit normal_files {};

// A probe that fails for a reason other than another holder (here: no descriptor left)
// costs one tone and one pause, and is not tried again: the open that follows meets the
// fault, or, where the parent gives the descriptors back once it hears the tone (during
// the pause), goes on as usual.
TEST(LogWrite, OtherProbeFailureCostsExactlyOneToneAndPause) {
  struct Case {
    std::string name;
    bool give_back;
    int exit_code;
  };
  const Case cases[] = {
      // The read open fails too; the create then meets the existing file.
      {"descriptors stay short", false, 5},
      {"descriptors given back during the pause", true, 0},
  };
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &normal_files), 0);
  const struct rlimit normal = normal_files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir / "RA.LOG";
    WriteFile(log, "");
    log_writer::LogOpen(log, "KLV0", 1);

    bool given_back = false;
    const ChildOutcome outcome = RunInChild(
        ChildOutput::kTerminal,
        [&] {
          // The lowest free descriptor number: with the limit there, no new one can open.
          const int lowest_free = open("/dev/null", O_RDONLY);
          close(lowest_free);
          struct rlimit tight = normal;
          tight.rlim_cur = static_cast<rlim_t>(lowest_free);
          setrlimit(RLIMIT_NOFILE, &tight);
          // The run's stop ends the process through exit(): what runs then needs descriptors.
          atexit([] { setrlimit(RLIMIT_NOFILE, &normal_files); });
          log_writer::LogWrite(0, "after the pause");
        },
        [&](pid_t child) {
          if (c.give_back && !given_back) {
            given_back = prlimit(child, RLIMIT_NOFILE, &normal, nullptr) == 0;
          }
        });
    EXPECT_EQ(given_back, c.give_back);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.output;
    ASSERT_EQ(outcome.bell_times.size(), 1u) << outcome.output;
    EXPECT_GE(outcome.ended - outcome.bell_times[0], std::chrono::milliseconds(900))
        << "the pause of just over a second";
    const std::optional<std::string> bytes = ReadFile(log);
    ASSERT_TRUE(bytes.has_value());
    if (c.give_back) {
      EXPECT_EQ(bytes->size(), 12u + 15u + 2u) << *bytes;
      EXPECT_NE(bytes->find("  after the pause\r\n"), std::string::npos) << *bytes;
    } else {
      EXPECT_EQ(*bytes, "");
      EXPECT_NE(outcome.output.find(RuntimeErrorLine(5, "LogWrite")), std::string::npos)
          << outcome.output;
    }
  }
}

// Another process that takes the log between the probe and the open. It watches the log's
// directory: after the probe's open and close of the log, the next event is the writer
// reading the directory to find the name (given in another case than the host's, so that
// the lookup lists the directory, which is large enough to take a while); that is when
// the hold begins. It lasts a moment, less than one pause.
pid_t ForkHolderBetweenProbeAndOpen(const std::string& dir, const std::string& host_name,
                                    int ready_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_OPEN | IN_CLOSE) < 0) _exit(2);
  if (write(ready_fd, "r", 1) != 1) _exit(2);
  bool probe_closed = false;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    struct pollfd ready = {watch, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) _exit(3);
    const ssize_t got = read(watch, buffer, sizeof buffer);
    if (got <= 0) _exit(3);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      const bool on_log = event->len > 0 && host_name == event->name;
      const bool on_directory = event->len == 0;
      if (!probe_closed && on_log && (event->mask & IN_CLOSE) != 0) {
        probe_closed = true;
      } else if (probe_closed && on_directory && (event->mask & IN_OPEN) != 0) {
        const int held = open((dir + "/" + host_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (held < 0 || flock(held, LOCK_EX) != 0) _exit(4);
        usleep(300 * 1000);
        _exit(0);
      }
    }
  }
}

// A hold that begins after the probe found the file free is waited for like any other,
// instead of stopping the run.
TEST(LogWrite, HoldTakenBetweenProbeAndOpenIsWaitedFor) {
  constexpr int kDirectoryEntries = 20000;
  constexpr int kAttempts = 5;
  TempDir dir;
  for (int i = 0; i < kDirectoryEntries; ++i) {
    const int fd =
        open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  WriteFile(dir / "Ra.Log", "");
  log_writer::LogOpen(dir / "RA.LOG", "KLV0", 1);

  int races = 0;
  for (int attempt = 1; attempt <= kAttempts && races == 0; ++attempt) {
    SCOPED_TRACE(attempt);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = ForkHolderBetweenProbeAndOpen(dir.Path(), "Ra.Log", ready[1]);
    ASSERT_GT(holder, 0);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not watch the directory";
    close(ready[0]);

    const std::string message = "attempt " + std::to_string(attempt);
    const ChildOutcome outcome =
        RunInChild(ChildOutput::kTerminal, [&] { log_writer::LogWrite(0, message); });
    int holder_status = 0;
    waitpid(holder, &holder_status, 0);
    ASSERT_TRUE(WIFEXITED(holder_status) && WEXITSTATUS(holder_status) == 0);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    const std::optional<std::string> bytes = ReadFile(dir / "Ra.Log");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_NE(bytes->find("  " + message + "\r\n"), std::string::npos) << *bytes;
    // A slow holder may have come too late for the window; then there was nothing to wait
    // for, and the attempt is repeated.
    if (!outcome.bell_times.empty()) ++races;
  }
  EXPECT_EQ(races, 1) << "the hold never came between the probe and the open";
}

// ---- Two writers at once -------------------------------------------------------------

/// Starts one child per body, all released at the same moment, and gives their exit codes.
std::vector<int> RunTogether(const std::vector<std::function<void()>>& bodies) {
  int gate[2];
  if (pipe(gate) != 0) return {};
  std::vector<pid_t> pids;
  for (const std::function<void()>& body : bodies) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte = 0;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      alarm(kChildLimitSeconds);
      setsid();  // no terminal: the tones of a wait go nowhere
      RunAsTheProgram(body);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // opens the gate
  std::vector<int> codes;
  for (const pid_t pid : pids) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      codes.push_back(-1);
    } else {
      codes.push_back(WEXITSTATUS(status));
    }
  }
  return codes;
}

TEST(LogWrite, TwoProcessesAtOnceLoseAndMixNoLine) {
  constexpr int kLinesEach = 300;
  TempDir dir;
  const std::string log = dir / "RA.LOG";  // missing: both may try to create it
  auto writer = [&log](char who) {
    return [&log, who] {
      log_writer::LogOpen(log, "KLV0", 0);
      for (int i = 0; i < kLinesEach; ++i) {
        log_writer::LogWrite(
            0, std::string("node ") + who + " line " + std::to_string(i) + std::string(40, who));
      }
    };
  };
  const std::vector<int> codes = RunTogether({writer('A'), writer('B')});
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));

  const std::optional<std::string> bytes = ReadFile(log);
  ASSERT_TRUE(bytes.has_value());
  std::map<std::string, int> seen;
  std::size_t start = 0;
  int malformed = 0;
  while (start < bytes->size()) {
    const std::size_t end = bytes->find("\r\n", start);
    if (end == std::string::npos) {
      ++malformed;
      break;
    }
    const std::string line = bytes->substr(start, end - start);
    start = end + 2;
    // "> DD-Mon HH:MM:SS KLV0 " is 23 characters.
    if (line.size() < 23 || line.substr(0, 2) != "> " || line.substr(17, 6) != " KLV0 ") {
      ++malformed;
      continue;
    }
    ++seen[line.substr(23)];
  }
  EXPECT_EQ(malformed, 0);
  int missing_or_doubled = 0;
  for (const char who : {'A', 'B'}) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string message =
          std::string("node ") + who + " line " + std::to_string(i) + std::string(40, who);
      if (seen[message] != 1) ++missing_or_doubled;
    }
  }
  EXPECT_EQ(missing_or_doubled, 0);
  EXPECT_EQ(seen.size(), 2u * kLinesEach);
}

// Two nodes that start with no log at all: one creates it; the other, whose read open
// still found nothing, must not stop because the create now meets an existing file.
TEST(LogOpen, TwoProcessesCreatingTheLogAtOnceBothGoOn) {
  constexpr int kRounds = 40;
  int failed_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const std::string log = dir / "RA.LOG";
    auto opener = [&log] { log_writer::LogOpen(log, "KLV0", 1); };
    if (RunTogether({opener, opener, opener}) != std::vector<int>{0, 0, 0}) ++failed_rounds;
    EXPECT_EQ(ReadFile(log), "");
  }
  EXPECT_EQ(failed_rounds, 0);
}

}  // namespace
