// Text and record files by their DOS names, on drive C: set to a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/test_child.h"
#include "platform/test_support.h"

namespace {

using platform::kAccessDenied;
using platform::kOk;

using platform::testing::Exists;
using platform::testing::WriteFile;

// A missing file reads as "<missing>" and not as "", so a comparison can tell an absent file from
// an empty one.
std::string ReadHostFile(const std::string& path) {
  return platform::testing::ReadFile(path).value_or("<missing>");
}

// The entry itself is judged, because lstat does not follow links: a symlink to a regular file
// gives false.
bool IsRegularFile(const std::string& path) {
  struct stat status = {};
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Drive C: is a fresh temporary directory for each test.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body. With an empty root, Host("X") would give "/X", a
    // name in the host's own root directory.
    ASSERT_FALSE(temp_.Path().empty());
    root_ = temp_.Path();
    environment_.Set("DOSDRIVE_C", root_);
  }
  std::string Host(const std::string& name) const { return root_ + "/" + name; }

  // Members are destroyed in reverse order, so environment_ goes before temp_, the directory it
  // points drive C: to.
  platform::testing::TempDir temp_{"kelvo-files-"};
  platform::testing::ScopedEnvironment environment_;
  std::string root_;
};

/// Every line of a text file, as the composer reads them: end tested before each line.
int ReadAllLines(const std::string& dos_name, std::size_t max, std::vector<std::string>& lines) {
  platform::TextFile file;
  int code = platform::OpenTextRead(file, dos_name);
  if (code != kOk) return code;
  // The lines are built from this buffer and the length ReadLine gives back, so no terminator is
  // looked for and a control byte within a line is kept.
  std::vector<char> line(max + 1);
  // The bound turns a reader that never reports the end into a failed comparison of lines, where
  // an open loop would hang the test run.
  for (int guard = 0; guard < 100000; ++guard) {
    // Starting from true makes the loop stop if the call leaves the flag alone.
    bool at_end = true;
    code = platform::AtEndOfText(file, at_end);
    if (code != kOk || at_end) break;
    std::size_t length = 0;
    code = platform::ReadLine(file, line.data(), max, length);
    if (code != kOk) break;
    lines.emplace_back(line.data(), length);
  }
  platform::CloseText(file);
  return code;
}

TEST_F(Files, LineRules) {
  const std::string x300(300, 'x');
  const std::string x255(255, 'x');
  // With 4095 bytes in front, a CR is byte 4096 and its LF byte 4097, so a reader that takes 4096
  // bytes at a time meets them in two different reads.
  const std::string y4095(4095, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t max;
    std::vector<std::string> lines;
  };
  // Each row gives the bytes, the longest line kept and the lines expected. "A\r\r\nB" is "A" up
  // to the first CR, "" up to the second CR with its LF, then "B". Of 300 bytes into 255, the
  // other 45 are skipped up to the CR, and "NEXT" follows whole. Literals are broken after \x1A
  // where a hex digit follows: "\x1AC" in one piece would be a single escape, not Ctrl-Z and "C".
  const std::vector<Case> cases = {
      {"CR LF", "A\r\nB\r\n", 255, {"A", "B"}},
      {"CR alone", "A\rB\r", 255, {"A", "B"}},
      {"bare LF is a byte of the line", "A\nB\r\nC", 255, {"A\nB", "C"}},
      {"only the first LF after CR", "A\r\n\nB", 255, {"A", "\nB"}},
      {"CR CR LF", "A\r\r\nB", 255, {"A", "", "B"}},
      {"empty lines", "\r\n\r\n", 255, {"", ""}},
      {"last line without end", "A\r\nB", 255, {"A", "B"}},
      {"empty file", "", 255, {}},
      {"Ctrl-Z ends the text",
       "A\r\nB\x1A"
       "C\r\nD\r\n",
       255,
       {"A", "B"}},
      {"Ctrl-Z at a line start", "A\r\n\x1A\r\nB\r\n", 255, {"A"}},
      {"Ctrl-Z first",
       "\x1A"
       "A\r\n",
       255,
       {}},
      {"300 bytes into 255", x300 + "\r\nNEXT\r\n", 255, {x255, "NEXT"}},
      {"exactly 255", x255 + "\r\nNEXT", 255, {x255, "NEXT"}},
      {"Ctrl-Z in the skipped rest",
       x300 + "\x1A"
              "B\r\n",
       255,
       {x255}},
      {"over-long last line", x300, 255, {x255}},
      {"CR LF split over two reads", y4095 + "\r\nZ", 255, {std::string(255, 'y'), "Z"}},
      {"line across two reads", y4095 + "\r\nZ", 5000, {y4095, "Z"}},
      {"full line ends with a read", y4095 + "y\r\nZ", 4096, {y4095 + "y", "Z"}},
      {"full line, its rest in the next read", y4095 + "yy\r\nZ", 4096, {y4095 + "y", "Z"}},
      {"Ctrl-Z first in the next read", y4095 + "y\x1A\r\nZ", 5000, {y4095 + "y"}},
  };
  // Every case writes the same IN.TXT anew, and SCOPED_TRACE puts the name of the case into a
  // failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Host("IN.TXT"), c.bytes);
    std::vector<std::string> lines;
    EXPECT_EQ(ReadAllLines("C:\\IN.TXT", c.max, lines), kOk);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(Files, CtrlZStaysUnread) {
  WriteFile(Host("IN.TXT"),
            "A\x1A"
            "B");
  platform::TextFile file;
  // The lower case name has to find IN.TXT on the host, where names differ by case.
  ASSERT_EQ(platform::OpenTextRead(file, "c:\\in.txt"), kOk);
  Text255 line;
  EXPECT_EQ(platform::ReadLine(file, line), kOk);
  EXPECT_EQ(line.View(), "A");
  // Two rounds show that neither call moves past the mark. Had the first ReadLine taken the
  // Ctrl-Z, the second round would find "B" and no end of text.
  for (int i = 0; i < 2; ++i) {
    // The flag starts as false here, so the true expected below can only come from the call.
    bool at_end = false;
    EXPECT_EQ(platform::AtEndOfText(file, at_end), kOk);
    EXPECT_TRUE(at_end);
    EXPECT_EQ(platform::ReadLine(file, line), kOk);
    EXPECT_EQ(line.View(), "");
  }
  EXPECT_EQ(platform::CloseText(file), kOk);
}

TEST_F(Files, WrittenLinesEndInCrLf) {
  platform::TextFile file;
  ASSERT_EQ(platform::CreateText(file, "C:\\OUT.TXT"), kOk);
  std::string expected;
  // More than one buffer's worth, bytes passed through as they are.
  const std::string line = std::string("\xC4\x1A\n") + std::string(250, 'q');
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(platform::WriteLine(file, line), kOk);
    expected += line + "\r\n";
  }
  // An empty line still writes its CR LF, the last two bytes of the file.
  ASSERT_EQ(platform::WriteLine(file, ""), kOk);
  expected += "\r\n";
  EXPECT_EQ(platform::CloseText(file), kOk);
  EXPECT_EQ(ReadHostFile(Host("OUT.TXT")), expected);
}

TEST_F(Files, AppendCutsAtTheFirstCtrlZOfTheLast128Bytes) {
  // This mark is at offset 1 of 202 bytes. The last 128 bytes start at offset 74, so it is not
  // seen and stays in the file as data.
  const std::string far_back = std::string("A\x1A") + std::string(200, 'b');
  const std::string at_128 = std::string("a\x1A") + std::string(127, 'b');  // 128 from the end
  const std::string at_129 = std::string("a\x1A") + std::string(128, 'b');  // 129 from the end
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The pair at_128 and at_129 fixes the edge of the search. In 129 bytes the last 128 start at
  // offset 1, on the mark itself, so only "a" is left. In 130 bytes they start at offset 2, just
  // past the mark, so nothing is cut. With several marks the first one in that range counts, and
  // all that follows it goes, the "X" and the later marks too.
  const std::vector<Case> cases = {
      {"no mark", "OLD\r\n", "OLD\r\nNEW\r\n"},
      {"mark at the end", "OLD\r\n\x1A", "OLD\r\nNEW\r\n"},
      {"the first of several",
       "OLD\r\n\x1A"
       "X\x1A\x1A",
       "OLD\r\nNEW\r\n"},
      {"mark at the start of a short file", "\x1AOLD", "NEW\r\n"},
      {"mark further back", far_back, far_back + "NEW\r\n"},
      {"mark 128 bytes from the end", at_128, "aNEW\r\n"},
      {"mark 129 bytes from the end", at_129, at_129 + "NEW\r\n"},
      {"empty file", "", "NEW\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Host("LOG.TXT"), c.before);
    platform::TextFile file;
    ASSERT_EQ(platform::AppendText(file, "C:\\LOG.TXT"), kOk);
    EXPECT_EQ(platform::WriteLine(file, "NEW"), kOk);
    EXPECT_EQ(platform::CloseText(file), kOk);
    // The host file is compared only after CloseText, since a short line may still be in the
    // buffer until then.
    EXPECT_EQ(ReadHostFile(Host("LOG.TXT")), c.after);
  }
}

TEST_F(Files, CreateTextReplacesTheEntryNeverWhatItPointsTo) {
  ASSERT_EQ(mkdir(Host("elsewhere").c_str(), 0755), 0);
  const std::string target = Host("elsewhere/target.txt");
  // The content is a marker: if any create wrote through a link, this text would be gone.
  WriteFile(target, "SECRET");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // An ASSERT in one of these lambdas leaves only the lambda. The test goes on after a failed
  // plant, with the failure recorded.
  const std::vector<Case> cases = {
      {"symlink to a file",
       [&] { ASSERT_EQ(symlink(target.c_str(), Host("OUT.TXT").c_str()), 0); }},
      {"dangling symlink",
       [&] { ASSERT_EQ(symlink(Host("elsewhere/new.txt").c_str(), Host("OUT.TXT").c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(link(target.c_str(), Host("OUT.TXT").c_str()), 0); }},
      {"longer file", [&] { WriteFile(Host("OUT.TXT"), std::string(1000, 'o')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This takes away the entry left by the case before. Only the name goes, so a hard linked
    // target keeps its content. In the first case there is nothing to remove, and the result is
    // not looked at.
    unlink(Host("OUT.TXT").c_str());
    c.plant();
    platform::TextFile file;
    ASSERT_EQ(platform::CreateText(file, "C:\\OUT.TXT"), kOk);
    EXPECT_EQ(platform::WriteLine(file, "BANNER"), kOk);
    EXPECT_EQ(platform::CloseText(file), kOk);
    // A symlink still in place would fail here even if it led to a good file, because
    // IsRegularFile does not follow it.
    EXPECT_TRUE(IsRegularFile(Host("OUT.TXT")));
    EXPECT_EQ(ReadHostFile(Host("OUT.TXT")), "BANNER\r\n");
    // For the hard link this shows that CreateText makes a new file under the name. Emptying the
    // old one in place would have emptied the target as well.
    EXPECT_EQ(ReadHostFile(target), "SECRET");
    // The dangling link leads to this name, so a create that followed the link would have made the
    // file.
    EXPECT_FALSE(Exists(Host("elsewhere/new.txt")));
  }
}

TEST_F(Files, CreateNewTextRefusesAnyEntryOfThatName) {
  ASSERT_EQ(mkdir(Host("DIR").c_str(), 0755), 0);
  WriteFile(Host("FILE.TXT"), "KEEP");
  // The link dangles on purpose: a check that follows links would find nothing there and take the
  // name as free.
  ASSERT_EQ(symlink(Host("nowhere.txt").c_str(), Host("LINK.TXT").c_str()), 0);
  // The lower case name must meet FILE.TXT too, or two host files would stand for one DOS name.
  for (const char* name : {"C:\\DIR", "C:\\FILE.TXT", "C:\\file.txt", "C:\\LINK.TXT"}) {
    SCOPED_TRACE(name);
    platform::TextFile file;
    EXPECT_EQ(platform::CreateNewText(file, name), kAccessDenied);
    EXPECT_EQ(platform::ExtendedError(), kAccessDenied);
  }
  EXPECT_EQ(ReadHostFile(Host("FILE.TXT")), "KEEP");
  EXPECT_FALSE(Exists(Host("nowhere.txt")));

  platform::TextFile file;
  ASSERT_EQ(platform::CreateNewText(file, "C:\\NEW.TXT"), kOk);
  EXPECT_EQ(platform::CloseText(file), kOk);
  EXPECT_EQ(ReadHostFile(Host("NEW.TXT")), "");
}

// A write open of a read-only file is refused also when the tests run as root.
TEST_F(Files, RefusalsAndMissingEntries) {
  WriteFile(Host("RO.TXT"), "KEEP\r\n");
  ASSERT_EQ(chmod(Host("RO.TXT").c_str(), 0444), 0);
  ASSERT_EQ(mkdir(Host("SUB").c_str(), 0755), 0);
  const std::uint8_t probe_mode =
      platform::OpenMode(platform::Access::kReadWrite, platform::Sharing::kCompatibility);
  // The open's code; an open that succeeds is closed again.
  auto text_open = [](int (*open)(platform::TextFile&, std::string_view)) {
    return [open](const char* name) {
      platform::TextFile file;
      const int code = open(file, name);
      // Closing at once keeps one case from holding a file that a later case opens.
      if (code == kOk) platform::CloseText(file);
      return code;
    };
  };
  auto read_text = text_open(platform::OpenTextRead);
  auto append = text_open(platform::AppendText);
  auto create = text_open(platform::CreateText);
  auto probe = [](const char* name) {
    platform::RecordFile file;
    const int code = platform::OpenRecordFile(file, name, 128, probe_mode);
    if (code == kOk) platform::CloseRecordFile(file);
    return code;
  };
  struct Case {
    const char* what;
    std::function<int(const char*)> operation;
    const char* name;
    int code;
  };
  // A missing last part of the name gives kFileNotFound, a missing directory before it
  // kPathNotFound. Create has no row for a missing file, since making it is its normal work.
  const std::vector<Case> cases = {
      {"read a read-only file", read_text, "C:\\RO.TXT", kOk},
      {"append to a read-only file", append, "C:\\RO.TXT", kAccessDenied},
      {"create over a read-only file", create, "C:\\RO.TXT", kAccessDenied},
      {"probe a read-only file", probe, "C:\\RO.TXT", kAccessDenied},
      {"read a directory", read_text, "C:\\SUB", kAccessDenied},
      {"append to a directory", append, "C:\\SUB", kAccessDenied},
      {"create over a directory", create, "C:\\SUB", kAccessDenied},
      {"probe a directory", probe, "C:\\SUB", kAccessDenied},
      {"read a missing file", read_text, "C:\\SUB\\NONE.TXT", platform::kFileNotFound},
      {"append to a missing file", append, "C:\\NONE.TXT", platform::kFileNotFound},
      {"probe a missing file", probe, "C:\\NONE.TXT", platform::kFileNotFound},
      {"read in a missing directory", read_text, "C:\\NODIR\\A.TXT", platform::kPathNotFound},
      {"append in a missing directory", append, "C:\\NODIR\\A.TXT", platform::kPathNotFound},
      {"create in a missing directory", create, "C:\\NODIR\\A.TXT", platform::kPathNotFound},
      {"probe in a missing directory", probe, "C:\\NODIR\\A.TXT", platform::kPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset, the extended code of the case before could satisfy the check below.
    platform::errors::SetExtended(0);
    EXPECT_EQ(c.operation(c.name), c.code);
    // The log writer waits only on a holder; nothing here is held by anyone.
    if (c.code != kOk) {
      EXPECT_EQ(platform::ExtendedError(), c.code);
    }
  }
  EXPECT_EQ(ReadHostFile(Host("RO.TXT")), "KEEP\r\n");
  // AppendText on a missing name must fail without leaving a new file behind.
  EXPECT_FALSE(Exists(Host("NONE.TXT")));
}

TEST_F(Files, NameIsCutTo79Characters) {
  std::string dos_name = "C:\\";
  std::string host_dir = root_;
  for (int i = 0; i < 8; ++i) {
    // Each part has 3 + 4 + 1 = 8 characters, such as DIRAAAAX, and 9 with its backslash. The
    // drive's 3 and eight parts of 9 make 75, and "F.TXT" brings the name to 80.
    const std::string part = "DIR" + std::string(4, static_cast<char>('A' + i)) + "X";
    dos_name += part + "\\";
    host_dir += "/" + part;
    ASSERT_EQ(mkdir(host_dir.c_str(), 0755), 0);
  }
  dos_name += "F.TXT";  // 80 characters: the 79 name "F.TX"
  ASSERT_EQ(dos_name.size(), 80u);
  // Both the cut and the whole name exist with different contents, so the line read tells which of
  // them was opened.
  WriteFile(host_dir + "/F.TX", "CUT\r\n");
  WriteFile(host_dir + "/F.TXT", "WHOLE\r\n");
  std::vector<std::string> lines;
  EXPECT_EQ(ReadAllLines(dos_name, 255, lines), kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"CUT"});

  platform::TextFile file;
  // The name now has 87 characters but the same first 79, so the file created over is F.TX again
  // and F.TXT keeps its text.
  ASSERT_EQ(platform::CreateText(file, dos_name + "IGNORED"), kOk);
  EXPECT_EQ(platform::CloseText(file), kOk);
  EXPECT_EQ(ReadHostFile(host_dir + "/F.TX"), "");
  EXPECT_EQ(ReadHostFile(host_dir + "/F.TXT"), "WHOLE\r\n");
}

TEST_F(Files, DevicesAreNeverHostFiles) {
  ASSERT_EQ(mkdir(Host("SUB").c_str(), 0755), 0);
  // The device is known by its base name: the directory, the extension and the case of the letters
  // make no difference, and neither does a missing drive.
  for (const char* name : {"C:\\NUL", "C:\\SUB\\nul.txt", "NUL"}) {
    SCOPED_TRACE(name);
    platform::TextFile file;
    ASSERT_EQ(platform::CreateText(file, name), kOk);
    EXPECT_EQ(platform::WriteLine(file, "gone"), kOk);
    EXPECT_EQ(platform::CloseText(file), kOk);
    std::vector<std::string> lines;
    EXPECT_EQ(ReadAllLines(name, 255, lines), kOk);
    EXPECT_TRUE(lines.empty());
    platform::RecordFile record;
    EXPECT_EQ(platform::OpenRecordFile(record, name, 1, 0x42), kOk);
    // A start value other than 0 shows that ReadBlock sets the count itself.
    std::size_t records = 99;
    char byte;
    EXPECT_EQ(platform::ReadBlock(record, &byte, 1, records), kOk);
    EXPECT_EQ(records, 0u);
    EXPECT_EQ(platform::CloseRecordFile(record), kOk);
  }
  // These device names are refused by every text open, unlike NUL, which takes writes and reads as
  // empty.
  for (const char* name : {"C:\\PRN", "C:\\AUX.TXT", "C:\\SUB\\COM1", "C:\\lpt2.log"}) {
    SCOPED_TRACE(name);
    platform::TextFile file;
    EXPECT_EQ(platform::CreateText(file, name), kAccessDenied);
    EXPECT_EQ(platform::CreateNewText(file, name), kAccessDenied);
    EXPECT_EQ(platform::AppendText(file, name), kAccessDenied);
    EXPECT_EQ(platform::OpenTextRead(file, name), kAccessDenied);
  }
  EXPECT_TRUE(std::filesystem::is_empty(Host("SUB")));
  // The one entry counted in the root is SUB, so none of the names above became a host file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_),
                          std::filesystem::directory_iterator()),
            1);
}

// Runs `body` in a child, in a session of its own, with `input` on standard input; gives
// what it wrote on standard output and its exit code.
struct ChildResult {
  std::string output;
  int exit_code = -1;
};
// The body's return value becomes the child's exit code through std::exit, so the child never
// returns into the test run. A gtest check failing in the child would not count in the parent,
// which is why the bodies return a different number for each failing step.
ChildResult RunInChild(const std::string& input, const std::function<int()>& body) {
  platform::testing::ChildSetup setup;
  setup.with_terminal = false;
  setup.input = input;
  const platform::testing::ChildRun run = platform::testing::RunInChild(
      {}, [&body] { std::exit(body()); }, setup);
  return {run.standard_output, run.exit_status};
}

/// Copies every line of the text file `from` to a new text file `to`; 0, or a line number
/// + 10 or the code where it failed.
int CopyLines(const char* from, const char* to, bool append) {
  platform::TextFile in;
  platform::TextFile out;
  if (platform::OpenTextRead(in, from) != kOk) return 1;
  if ((append ? platform::AppendText(out, to) : platform::CreateText(out, to)) != kOk) return 2;
  for (;;) {
    bool at_end = true;
    if (platform::AtEndOfText(in, at_end) != kOk) return 3;
    if (at_end) break;
    Text255 line;
    if (platform::ReadLine(in, line) != kOk) return 4;
    // WriteLine adds the CR LF itself, so a last line without an end gains one in the copy.
    if (platform::WriteLine(out, line) != kOk) return 5;
  }
  if (platform::CloseText(in) != kOk) return 6;
  if (platform::CloseText(out) != kOk) return 7;
  return 0;
}

TEST_F(Files, EmptyNameIsStandardInputAndOutput) {
  const ChildResult result = RunInChild("IN1\r\nIN2", [] {
    const int code = CopyLines("", "", false);
    // Codes 1 to 7 come from CopyLines. The steps below start at 8, so no code has two meanings.
    if (code != 0) return code;
    platform::TextFile more;
    if (platform::AppendText(more, "") != kOk) return 8;
    if (platform::WriteLine(more, "MORE") != kOk) return 9;
    if (platform::CloseText(more) != kOk) return 10;
    // Closing never closed the standard streams.
    return write(1, "X", 1) == 1 && fcntl(0, F_GETFD) != -1 ? 0 : 11;
  });
  EXPECT_EQ(result.exit_code, 0);
  // "IN2" had no line end in the input and has one here. The "X" goes straight to descriptor 1, so
  // its place at the end shows that each close had already written its buffer out.
  EXPECT_EQ(result.output, "IN1\r\nIN2\r\nMORE\r\nX");
}

TEST_F(Files, ConReadsStandardInputAndWritesToTheTerminalOrNowhere) {
  const ChildResult result = RunInChild("LINE\r\n", [] {
    setsid();  // no controlling terminal: console output has nowhere to go
    return CopyLines("CON", "C:\\CON.TXT", false);
  });
  EXPECT_EQ(result.exit_code, 0);
  // The copy succeeds, yet nothing reaches standard output: writing to CON differs here from
  // writing to the empty name.
  EXPECT_EQ(result.output, "");
  EXPECT_FALSE(Exists(Host("CON.TXT")));
}

TEST_F(Files, EntriesThatAreNoFileAreRefusedAtOnce) {
  // A FIFO without a writer, one held open by a writer that never writes (a read would
  // wait for it for ever), a socket and two device nodes: none is a DOS file, and every
  // open is refused with 5 and the extended code 5, not 32, so that the log writer does not
  // wait on them as on a held file.
  ASSERT_EQ(mkfifo(Host("PIPE").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo(Host("HELD").c_str(), 0666), 0);
  // Opening for reading and writing does not wait for another end on Linux. The descriptor stays
  // open to the end of the test, so HELD has a writer throughout.
  const platform::Fd writer(open(Host("HELD").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.Valid());
  const platform::Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = Host("SOCK");
  // The path must leave room for its terminating zero in sun_path. The copy below writes none and
  // relies on the address being zeroed.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding creates the socket's entry in the directory. Listening is not needed, as only the kind
  // of entry matters.
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  // Drive D: is set to /dev, so D:\FULL and D:\ZERO reach the nodes /dev/full and /dev/zero.
  environment_.Set("DOSDRIVE_D", "/dev");

  using Open = std::function<int(const std::string&)>;
  const std::vector<std::pair<const char*, Open>> opens = {
      {"OpenTextRead",
       [](const std::string& name) {
         platform::TextFile file;
         return platform::OpenTextRead(file, name);
       }},
      {"AppendText",
       [](const std::string& name) {
         platform::TextFile file;
         return platform::AppendText(file, name);
       }},
      {"CreateText",
       [](const std::string& name) {
         platform::TextFile file;
         return platform::CreateText(file, name);
       }},
      {"CreateNewText",
       [](const std::string& name) {
         platform::TextFile file;
         return platform::CreateNewText(file, name);
       }},
  };
  std::vector<std::pair<std::string, Open>> all(opens.begin(), opens.end());
  for (const std::uint8_t mode : {0x00, 0x01, 0x02, 0x40, 0x41, 0x42}) {
    // The label shows the mode in decimal: 0x42 appears as 66.
    all.emplace_back("OpenRecordFile mode " + std::to_string(mode),
                     [mode](const std::string& name) {
                       platform::RecordFile file;
                       return platform::OpenRecordFile(file, name, 1, mode);
                     });
  }
  // Five names and ten ways to open, four for text and six record modes, give 50 refusals.
  for (const char* name : {"C:\\PIPE", "C:\\HELD", "C:\\SOCK", "D:\\FULL", "D:\\ZERO"}) {
    for (const auto& [label, open_entry] : all) {
      SCOPED_TRACE(std::string(name) + " " + label);
      EXPECT_EQ(open_entry(name), kAccessDenied);
      EXPECT_EQ(platform::ExtendedError(), kAccessDenied);
    }
  }
  for (const char* host : {"PIPE", "HELD", "SOCK"}) {
    struct stat status = {};
    // The entry must still be there and be no regular file, since CreateText does replace symlinks
    // and plain files.
    EXPECT_EQ(lstat(Host(host).c_str(), &status), 0) << host;
    EXPECT_FALSE(S_ISREG(status.st_mode)) << host << " is not replaced by a file";
  }
}

TEST_F(Files, ShortWritesGiveDiskFull) {
  // A file that may grow no further than 1000 bytes, as on a full disk: the first write
  // stores part of the buffer, the next one fails.
  const ChildResult result = RunInChild("", [] {
    // SIGXFSZ would end the child by default. When it is ignored, the write past the limit fails
    // with an error that the code under test can report.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1000, 1000};
    // The limit is set in the child only, so the test process can still write larger files.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    platform::TextFile file;
    if (platform::CreateText(file, "C:\\FULL.TXT") != kOk) return 2;
    int code = kOk;
    // Each line is 98 + 2 = 100 bytes, so the loop offers up to 10000 bytes against a limit of
    // 1000 and stops at the first failure.
    for (int i = 0; i < 100 && code == kOk; ++i)
      code = platform::WriteLine(file, std::string(98, 'f'));
    if (code != platform::kDiskWriteShort || platform::ExtendedError() != code) return 3;
    return platform::CloseText(file) == kOk ? 0 : 4;
  });
  EXPECT_EQ(result.exit_code, 0);
  // The bytes stored before the failure stay: the file ends exactly at the limit.
  EXPECT_EQ(ReadHostFile(Host("FULL.TXT")).size(), 1000u);

  // A file that is full already: a short line shows the failure when the buffer is
  // written out on closing, a line longer than the buffer when it is written.
  const ChildResult appended = RunInChild("", [] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    platform::TextFile full;
    if (platform::AppendText(full, "C:\\FULL.TXT") != kOk) return 2;
    // Four characters and their line end stay in the buffer, so the full disk is not noticed yet.
    if (platform::WriteLine(full, "line") != kOk) return 3;
    if (platform::CloseText(full) != platform::kDiskWriteShort) return 4;
    if (platform::AppendText(full, "C:\\FULL.TXT") != kOk) return 5;
    // 5000 bytes do not fit in the buffer, so this call has to write to the file and meets the
    // limit itself.
    if (platform::WriteLine(full, std::string(5000, 'l')) != platform::kDiskWriteShort) return 6;
    return platform::CloseText(full) == kOk ? 0 : 7;
  });
  EXPECT_EQ(appended.exit_code, 0);
  EXPECT_EQ(ReadHostFile(Host("FULL.TXT")).size(), 1000u);
}

TEST_F(Files, ReadErrorGivesGeneralFailure) {
  // Reading a process's own memory at offset 0, never mapped, is an I/O error.
  setenv("DOSDRIVE_P", "/proc/self", 1);
  platform::TextFile file;
  ASSERT_EQ(platform::OpenTextRead(file, "P:\\MEM"), kOk);
  bool at_end = false;
  EXPECT_EQ(platform::AtEndOfText(file, at_end), platform::kGeneralFailure);
  // The end is reported along with the error, so a loop that looks only at the flag still stops.
  EXPECT_TRUE(at_end);
  EXPECT_EQ(platform::CloseText(file), kOk);
  // A fresh open lets ReadLine meet the error itself, without an AtEndOfText call before it.
  ASSERT_EQ(platform::OpenTextRead(file, "P:\\MEM"), kOk);
  Text255 line;
  EXPECT_EQ(platform::ReadLine(file, line), platform::kGeneralFailure);
  EXPECT_EQ(platform::CloseText(file), kOk);
  unsetenv("DOSDRIVE_P");
}

TEST_F(Files, RecordsAreReadWholeAndAShortReadIsNoError) {
  std::string bytes;
  // The byte values wrap after 255: byte 256 is 0 again and the last, byte 299, is 43.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i);
  WriteFile(Host("CONFIG.RA"), bytes);
  platform::RecordFile file;
  ASSERT_EQ(platform::OpenRecordFile(file, "C:\\CONFIG.RA", 128, 0x02), kOk);
  std::array<char, 128 * 5> buffer{};
  std::size_t records = 0;
  EXPECT_EQ(platform::ReadBlock(file, buffer.data(), 1, records), kOk);
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(std::string(buffer.data(), 128), bytes.substr(0, 128));
  // Five records would be 640 bytes. The 172 left give 172 / 128 = 1 whole record, and the other
  // 44 bytes are still put into the buffer, as the comparison below shows.
  EXPECT_EQ(platform::ReadBlock(file, buffer.data(), 5, records), kOk);
  EXPECT_EQ(records, 1u);  // 172 bytes left: one whole record
  EXPECT_EQ(std::string(buffer.data(), 172), bytes.substr(128));
  // At the end of the file a read succeeds with a count of 0, so callers must look at the count
  // and not only at the code.
  EXPECT_EQ(platform::ReadBlock(file, buffer.data(), 5, records), kOk);
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(platform::CloseRecordFile(file), kOk);

  std::array<char, 6331> block{};
  ASSERT_EQ(platform::OpenRecordFile(file, "C:\\config.ra", 1, 0x42), kOk);
  // With a record size of 1 the count is in bytes: 6331 are asked for and the 300 of the file
  // arrive.
  EXPECT_EQ(platform::ReadBlock(file, block.data(), block.size(), records), kOk);
  EXPECT_EQ(records, 300u);
  EXPECT_EQ(platform::CloseRecordFile(file), kOk);

  for (const std::uint8_t bad_mode : {0x03, 0x52, 0x0A}) {
    SCOPED_TRACE(static_cast<int>(bad_mode));
    EXPECT_NE(platform::OpenRecordFile(file, "C:\\CONFIG.RA", 1, bad_mode), kOk);
  }
  // The file was closed above and the refused opens did not open it, so reading and closing must
  // both fail.
  EXPECT_NE(platform::ReadBlock(file, block.data(), 1, records), kOk);
  EXPECT_NE(platform::CloseRecordFile(file), kOk);
}

// The sysop's script holds the log: util-linux flock in a real second process.
TEST_F(Files, FileHeldByFlockIsRefusedAsHeld) {
  WriteFile(Host("LOG.TXT"), "OLD\r\n");
  const std::string path = Host("LOG.TXT");
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // the test ends flock and its command together
    execlp("flock", "flock", "-x", path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    // Reached only if flock could not be started. _exit leaves without running the exit handlers
    // copied from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Parent and child both set the group, so it exists whichever of them runs first. The kill below
  // depends on it.
  setpgid(pid, pid);
  // Wait until the lock is taken: our own shared try fails then.
  const int watcher = open(path.c_str(), O_RDONLY);
  bool held = false;
  for (int i = 0; i < 1000 && !held; ++i) {
    // A shared lock can be had until flock holds its exclusive one, and LOCK_NB makes the try fail
    // at once with EWOULDBLOCK instead of waiting.
    if (flock(watcher, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      held = true;
    } else {
      // Our shared lock must go at once, or it would itself keep flock from getting the exclusive
      // one. A thousand tries 10 ms apart wait about 10 seconds at most.
      flock(watcher, LOCK_UN);
      usleep(10000);
    }
  }
  close(watcher);
  ASSERT_TRUE(held) << "flock(1) did not take the file";

  platform::TextFile text;
  platform::RecordFile probe;
  EXPECT_EQ(platform::OpenRecordFile(probe, "C:\\LOG.TXT", 128, 0x02), kAccessDenied);
  // The open returns the same code as for a read-only file. Only the extended code tells that the
  // file is held and that waiting may help.
  EXPECT_EQ(platform::ExtendedError(), platform::kSharingViolation);
  EXPECT_EQ(platform::OpenTextRead(text, "C:\\LOG.TXT"), kAccessDenied);
  EXPECT_EQ(platform::ExtendedError(), platform::kSharingViolation);
  EXPECT_EQ(platform::AppendText(text, "C:\\LOG.TXT"), kAccessDenied);
  EXPECT_EQ(platform::ExtendedError(), platform::kSharingViolation);
  EXPECT_EQ(platform::CreateText(text, "C:\\LOG.TXT"), kAccessDenied);
  EXPECT_EQ(platform::ExtendedError(), platform::kSharingViolation);
  // The refused CreateText must not have emptied the file before it found the lock.
  EXPECT_EQ(ReadHostFile(path), "OLD\r\n");

  // The negative number signals the whole group. The sleep command inherits the locked descriptor,
  // so ending flock alone would leave the file held.
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // The command may outlive flock for a moment; the lock goes with the last of them.
  int code = kAccessDenied;
  // waitpid collects flock but not its command, so the append is tried again for up to about 5
  // seconds. The open that succeeds is the one used below.
  for (int i = 0; i < 500 && code != kOk; ++i) {
    code = platform::AppendText(text, "C:\\LOG.TXT");
    if (code != kOk) usleep(10000);
  }
  ASSERT_EQ(code, kOk);
  EXPECT_EQ(platform::WriteLine(text, "NEW"), kOk);
  EXPECT_EQ(platform::CloseText(text), kOk);
  EXPECT_EQ(ReadHostFile(path), "OLD\r\nNEW\r\n");
}

}  // namespace
