// The program as the board runs it: archives made by other writers, read back by other
// readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "zipcomment/zip_test_support.h"

namespace zipcomment::testing {
namespace {

constexpr time_t kOldMtime = 1000000000;  // 2001-09-09, far from the test's own time

void SetOldMtime(const std::string& path) {
  const timespec times[2] = {{kOldMtime, 0}, {kOldMtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

timespec Mtime(const std::string& path) {
  struct stat info = {};
  stat(path.c_str(), &info);
  return info.st_mtim;
}

bool IsOneErrorLine(const Bytes& text) {
  return text.rfind("kelvo-zipcomment: ", 0) == 0 &&
         std::count(text.begin(), text.end(), '\n') == 1 && text.back() == '\n';
}

Bytes Banner(std::size_t size) {
  Bytes banner;
  for (int line = 1; banner.size() < size; ++line) {
    banner += "Downloaded from the KELVO board, line " + std::to_string(line) + "\r\n";
  }
  banner.resize(size);
  return banner;
}

TEST(Program, SetsTheCommentOfEveryKindOfArchive) {
  struct Case {
    const char* name;
    Maker maker;
    Bytes old_comment;
    Bytes new_comment;
    Bytes padding = {};
    bool keep_mtime = true;
    Bytes trailing = {};  // data after the old comment, to follow the new one
  };
  Bytes junk;
  for (int i = 0; junk.size() < 5000; ++i)
    junk += "junk " + std::to_string(i) + " PK\x03\x04\x1A\xFF\r\n";
  const Case cases[] = {
      {"no old comment", Maker::kInfoZip, "", "KELVO banner\r\nline 2\r\n"},
      {"old comment longer", Maker::kInfoZip, Banner(3000), "short\r\n"},
      {"old comment shorter", Maker::kInfoZip, "old\n", Banner(2000), {}, false},
      {"a line of only a dot", Maker::kInfoZip, "old\n", "first\r\n.\r\nlast\r\n"},
      {"bare LF lines, no line end at the end", Maker::kInfoZip, "old\n", "a\nb\n\nc"},
      {"empty comment", Maker::kInfoZip, "old comment\n", "", {}, false},
      {"longest comment", Maker::kInfoZip, "old\n", Banner(65535)},
      {"ctrl-z padding", Maker::kInfoZip, "old\n", "new banner\r\n", Bytes(100, '\x1A')},
      {"nul padding", Maker::kPython, "old", "new banner\r\n", Bytes(60, '\0')},
      {"zip64", Maker::kInfoZip64, "old\n", Banner(500)},
      {"python", Maker::kPython, "old comment", "new\r\nbanner\r\n"},
      {"python, no entries", Maker::kPythonEmpty, "old comment", "new banner\r\n"},
      {"no entries, long comment", Maker::kPythonEmpty, "old comment", Banner(20000)},
      {"stub, adjusted", Maker::kStubAdjusted, "old\n", "new banner\r\n"},
      {"stub, not adjusted", Maker::kStubUnadjusted, "old\n", Banner(300)},
      {"stub, zip64", Maker::kStubZip64, "", "new banner\r\n", {}, false},
      {"data after, longer", Maker::kInfoZip, "old\n", Banner(2000), {}, true, "JUNK"},
      {"data after, shorter", Maker::kPython, Banner(3000), "new\r\n", {}, false, junk},
      {"data after, same length", Maker::kPython, Banner(700), Banner(700), {}, true, junk},
      {"data after no comment", Maker::kInfoZip, "", Banner(600), {}, true, junk.substr(0, 700)},
      {"data after, comment removed", Maker::kInfoZip, Banner(600), "", {}, true, "\x1A\x1Ax"},
      {"data after, zip64", Maker::kInfoZip64, "old\n", Banner(500), {}, true, junk},
      {"data after, stub", Maker::kStubUnadjusted, "old\n", Banner(300), {}, true, "trailer"},
      {"data after, long comment", Maker::kInfoZip, "old\n", Banner(30000), {}, true, junk},
      {"stub, long comment", Maker::kStubUnadjusted, "old\n", Banner(20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kelvo-zip-");
    const Contents contents = MakeFiles(dir.Path());
    const std::string archive =
        MakeArchive(dir.Path(), c.maker, c.old_comment, c.padding + c.trailing);
    ASSERT_FALSE(archive.empty());
    const UnzipTest before = TestWithUnzip(archive);
    ASSERT_TRUE(before.no_errors || c.maker == Maker::kPythonEmpty);
    const std::size_t stored_old_size = PythonComment(archive).size();
    const std::size_t end_before = FileBytes(archive).size() - c.padding.size() - c.trailing.size();
    SetOldMtime(archive);

    std::vector<std::string> args = {"-Z"};
    if (c.keep_mtime) args.push_back("-k");
    args.push_back(archive);
    const Output run = RunProgram(args, {.stdin_bytes = c.new_comment});
    EXPECT_EQ(run.exit_code, 0);
    // Past 16 KiB from the end record to the file's end, bsdtar does not find the end
    // record: it does not read an archive that has data in front of its first entry, and
    // reads one that begins with an entry as a stream, without the modes the central
    // directory holds. An archive of no entries it reads as before.
    const bool stub = c.maker == Maker::kStubAdjusted || c.maker == Maker::kStubUnadjusted ||
                      c.maker == Maker::kStubZip64;
    if (22 + c.new_comment.size() + c.trailing.size() > 16383 && c.maker != Maker::kPythonEmpty) {
      EXPECT_TRUE(IsOneErrorLine(run.text)) << run.text;
      const std::string warning =
          stub ? "will not read this archive"
               : "will read this archive as a stream from its start, without the entries' modes";
      EXPECT_EQ(
          run.text.rfind(
              "kelvo-zipcomment: " + archive + ": warning: bsdtar (libarchive) " + warning, 0),
          0u)
          << run.text;
    } else {
      EXPECT_EQ(run.text, "");
    }

    EXPECT_EQ(PythonComment(archive), c.new_comment);
    EXPECT_EQ(UnzipComment(archive), AsUnzipShowsIt(c.new_comment));
    const UnzipTest after = TestWithUnzip(archive);
    EXPECT_EQ(after.exit_code, before.exit_code);
    EXPECT_EQ(after.no_errors, before.no_errors);
    if (c.maker != Maker::kPythonEmpty) {
      EXPECT_TRUE(EntriesIntact(archive, contents));
    }
    // The file ends with the new comment and the data after it: padding and the old
    // comment's rest are cut.
    const Bytes stamped = FileBytes(archive);
    EXPECT_EQ(stamped.size(),
              end_before - stored_old_size + c.new_comment.size() + c.trailing.size());
    EXPECT_TRUE(stamped.ends_with(c.new_comment + c.trailing));
    EXPECT_EQ(Mtime(archive).tv_sec == kOldMtime, c.keep_mtime);
  }
}

TEST(Program, WritesNothingWhenNothingChanges) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    Bytes padding;
  };
  const Case cases[] = {
      {"same comment", {"-Z"}, ""},
      {"no -Z: the archive is checked", {}, ""},
      {"no -Z, -k", {"-k"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kelvo-zip-");
    MakeFiles(dir.Path());
    const Bytes comment = "the banner\r\n";
    const std::string archive = MakeArchive(dir.Path(), Maker::kPython, comment, c.padding);
    SetOldMtime(archive);
    const Bytes before = FileBytes(archive);
    std::vector<std::string> args = c.options;
    args.push_back(archive);
    const bool set_comment = std::ranges::count(c.options, "-Z") == 1;
    const Output run = RunProgram(args, {.stdin_bytes = set_comment ? comment : "unused"});
    EXPECT_EQ(run.exit_code, 0) << run.text;
    EXPECT_EQ(FileBytes(archive), before);
    EXPECT_EQ(Mtime(archive).tv_sec, kOldMtime);
  }
}

// Padding behind a comment that already stands is what a write stopped before its cut
// leaves: it goes, the comment is not written again.
TEST(Program, CutsPaddingBehindACommentThatStands) {
  for (const Bytes& padding : {Bytes(20, '\x1A'), Bytes(3000, '\0')}) {
    SCOPED_TRACE(padding.size());
    TempDir dir("kelvo-zip-");
    const Contents contents = MakeFiles(dir.Path());
    const Bytes comment = "the banner\r\n";
    const std::string archive = MakeArchive(dir.Path(), Maker::kPython, comment, padding);
    SetOldMtime(archive);
    const Bytes before = FileBytes(archive);
    const Output run = RunProgram({"-Z", "-k", archive}, {.stdin_bytes = comment});
    EXPECT_EQ(run.exit_code, 0) << run.text;
    EXPECT_EQ(FileBytes(archive), before.substr(0, before.size() - padding.size()));
    EXPECT_EQ(Mtime(archive).tv_sec, kOldMtime);
    EXPECT_TRUE(EntriesIntact(archive, contents));
  }
}

TEST(Program, TakesTheArchiveAsADosPath) {
  struct Case {
    const char* name;
    std::string subdir;  // host folder of the archive below the temporary folder
    std::function<std::string(const std::string& dir)> dos_path;
    bool drive_c = false;  // DOSDRIVE_C is the temporary folder, the working directory too
  };
  const std::string deep =
      "/deep-directory-number-one/deep-directory-number-two/deep-directory-number-three";
  const auto to_dos = [](std::string path) {
    std::ranges::replace(path, '/', '\\');
    std::ranges::transform(path, path.begin(), [](char c) { return std::toupper(c); });
    return path;
  };
  const Case cases[] = {
      {"host path on Z:", "", [](const std::string& dir) { return dir + "/t.zip"; }},
      {"Z: with backslashes, upper case", "",
       [&](const std::string& dir) { return "Z:" + to_dos(dir) + "\\T.ZIP"; }},
      {"drive C:, lower-case host name", "", [](const std::string&) { return "C:\\T.ZIP"; }, true},
      {"relative to the working directory", "", [](const std::string&) { return "T.ZIP"; }, true},
      {"longer than 79 characters, taken whole", deep,
       [&](const std::string&) { return "C:" + to_dos(deep) + "\\T.ZIP"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kelvo-zip-");
    const std::string folder = dir.Path() + c.subdir;
    std::filesystem::create_directories(folder);
    MakeFiles(folder);
    const std::string archive = MakeArchive(folder, Maker::kInfoZip, "");
    RunOptions options = {.stdin_bytes = "banner\r\n"};
    if (c.drive_c) {
      options.env["DOSDRIVE_C"] = dir.Path();
      options.working_dir = dir.Path();
    }
    const std::string dos_path = c.dos_path(dir.Path());
    if (c.subdir == deep) {
      EXPECT_GT(dos_path.size(), 79u);
    }
    const Output run = RunProgram({"-Z", dos_path}, options);
    EXPECT_EQ(run.exit_code, 0) << run.text;
    EXPECT_EQ(PythonComment(archive), "banner\r\n");
  }
}

// Holds an exclusive flock on `path` in another process, as a sysop's script would.
struct FlockHolder {
  pid_t pid = -1;
  explicit FlockHolder(const std::string& path) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // flock and its sleep, ended together by the group's id
      execlp("flock", "flock", "-x", path.c_str(), "sleep", "10", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    const int fd = open(path.c_str(), O_RDONLY);
    for (int tries = 0; tries < 500 && flock(fd, LOCK_SH | LOCK_NB) == 0; ++tries) {
      flock(fd, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  }
  ~FlockHolder() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

TEST(Program, RefusesAndLeavesTheArchiveAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::string& archive)> spoil;  // applied to a good archive
    Bytes comment;
    const char* message;
    std::vector<std::string> options = {"-Z"};
    std::string name_instead = {};  // run on this file of the folder, not t.zip
    bool limit_file_size = false;   // to the archive's size: a longer comment cannot be written
    bool hold_lock = false;
  };
  const Bytes banner = "new banner\r\n";
  const auto patch16 = [](const std::string& archive, std::size_t from_end, std::uint16_t value) {
    Bytes bytes = FileBytes(archive);
    bytes[bytes.size() - from_end] = static_cast<char>(value & 0xFF);
    bytes[bytes.size() - from_end + 1] = static_cast<char>(value >> 8);
    WriteFile(archive, bytes);
  };
  const auto none = [](const std::string&) {};
  // The archives have no comment: the end record is their last 22 bytes.
  const Case cases[] = {
      {"not a ZIP archive", [](const std::string& a) { WriteFile(a, "just text\r\n"); }, banner,
       "not a ZIP archive"},
      {"truncated",
       [](const std::string& a) { WriteFile(a, FileBytes(a).substr(0, FileBytes(a).size() / 2)); },
       banner, "not a ZIP archive"},
      {"end record cut short",
       [](const std::string& a) { WriteFile(a, FileBytes(a).substr(0, FileBytes(a).size() - 8)); },
       banner, "damaged end record: end record cut short"},
      {"end record pointing outside the file",
       [&](const std::string& a) { patch16(a, 22 - 18, 0x7FFF); }, banner,
       "does not end before the end record"},
      {"length field larger than the bytes present",
       [&](const std::string& a) { patch16(a, 2, 30); }, banner,
       "comment length 30 but 0 bytes follow"},
      {"an end record signature after the end record",
       [](const std::string& a) { WriteFile(a, FileBytes(a) + "xPK\x05\x06"); }, banner,
       "end record signature in the 5 bytes after the comment"},
      {"comment and the data after it over 65,535 bytes",
       [](const std::string& a) { WriteFile(a, FileBytes(a) + Bytes(60000, 'd')); }, Banner(5536),
       "comment over 65,535 bytes: with the 60000 bytes after it"},
      {"a comment whose end spells the signature with the data after it",
       [](const std::string& a) { WriteFile(a, FileBytes(a) + "\x05\x06 data"); }, "banner PK",
       "end record signature PK\\5\\6: with the 7 bytes after it"},
      {"spanned", [&](const std::string& a) { patch16(a, 22 - 4, 1); }, banner, "spanned"},
      {"comment over 65,535 bytes", none, Bytes(65536, 'x'), "comment over 65,535 bytes"},
      {"comment with the end signature", none, "a PK\x05\x06 b", "end record signature"},
      {"read-only archive", [](const std::string& a) { chmod(a.c_str(), 0444); }, banner,
       "read-only"},
      {"locked by another process",
       none,
       banner,
       "in use by another process",
       {"-Z"},
       {},
       false,
       true},
      {"no such file", none, banner, "no such file", {"-Z"}, "missing.zip"},
      {"a directory",
       [](const std::string& a) { mkdir((a + ".d").c_str(), 0700); },
       banner,
       "not a regular file",
       {"-Z"},
       "t.zip.d"},
      {"a symbolic link",
       [](const std::string& a) { symlink(a.c_str(), (a + ".lnk").c_str()); },
       banner,
       "not a regular file",
       {"-Z"},
       "t.zip.lnk"},
      {"a write that fails", none, Banner(5000), "write failed", {"-Z"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kelvo-zip-");
    const Contents contents = MakeFiles(dir.Path());
    const std::string archive = MakeArchive(dir.Path(), Maker::kInfoZip, "");
    c.spoil(archive);
    const Bytes before = FileBytes(archive);
    const std::string target = c.name_instead.empty() ? archive : dir.Path() + "/" + c.name_instead;
    std::vector<std::string> args = c.options;
    args.push_back(target);

    RunOptions options = {.stdin_bytes = c.comment};
    if (c.limit_file_size) options.file_size_limit = before.size();
    Output run;
    if (c.hold_lock) {
      const FlockHolder holder(archive);
      run = RunProgram(args, options);
    } else {
      run = RunProgram(args, options);
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(IsOneErrorLine(run.text)) << run.text;
    // The line names the archive, the reason after it.
    EXPECT_EQ(run.text.rfind("kelvo-zipcomment: " + target + ": ", 0), 0u) << run.text;
    EXPECT_NE(run.text.find(c.message), Bytes::npos) << run.text;
    EXPECT_EQ(FileBytes(archive), before);
  }
}

TEST(Program, RefusesABadCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // ARCHIVE stands for a good archive
    const char* message;
  };
  const Case cases[] = {
      {"no archive", {"-Z", "-k"}, "no archive named"},
      {"an argument after the archive",
       {"-Z", "ARCHIVE", "FILE.TXT"},
       "unexpected argument after the archive: FILE.TXT"},
      {"unknown option", {"-Z", "-x", "ARCHIVE"}, "unknown option -x"},
      {"option in the other case", {"-z", "ARCHIVE"}, "unknown option -z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kelvo-zip-");
    MakeFiles(dir.Path());
    const std::string archive = MakeArchive(dir.Path(), Maker::kInfoZip, "");
    const Bytes before = FileBytes(archive);
    std::vector<std::string> args = c.args;
    std::ranges::replace(args, std::string("ARCHIVE"), archive);
    const Output run = RunProgram(args, {.stdin_bytes = "banner"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(IsOneErrorLine(run.text)) << run.text;
    EXPECT_NE(run.text.find(c.message), Bytes::npos) << run.text;
    EXPECT_NE(run.text.find("usage: kelvo-zipcomment [-Z] [-k] ARCHIVE"), Bytes::npos) << run.text;
    EXPECT_EQ(FileBytes(archive), before);
  }
}

}  // namespace
}  // namespace zipcomment::testing
