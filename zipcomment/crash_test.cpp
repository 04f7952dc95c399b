// The edit stopped part way: by a kill after any of its steps, and by a power loss, where
// the writes between two flushes reach the disk in any order and in sector pieces and a
// write that extends the file lands with its size. Every state must be read with every
// entry intact by Info-ZIP unzip, 7-Zip, bsdtar and Python's zipfile, and a re-run of the
// same edit must finish it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "zipcomment/zip_comment.h"
#include "zipcomment/zip_test_support.h"

namespace zipcomment::testing {
namespace {

std::span<const std::uint8_t> AsSpan(const Bytes& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Runs the edit in a child process that ends right after step `stop_after_step` (from 1)
// with code 0; the child's exit code is 100 + the edit's status when it returns first.
int EditInChild(const std::string& archive, const Bytes& comment, int stop_after_step,
                rlim_t file_size_limit = RLIM_INFINITY) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit = {file_size_limit, file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);
    int step = 0;
    // A stop right after a flush leaves what a stop before it leaves: flushes are no steps.
    const Result result =
        ReplaceComment(archive, AsSpan(comment), false, [&](const WriteStep& done) {
          if (done.kind != WriteStep::Kind::kFlush && ++step == stop_after_step) _exit(0);
        });
    _exit(100 + static_cast<int>(result.status));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ExitCode(status);
}

Bytes Lines(std::size_t size, char fill) {
  Bytes text;
  while (text.size() < size) text += Bytes(60, fill) + "\r\n";
  text.resize(size);
  return text;
}

TEST(ReplaceComment, EveryStepLeavesEveryEntryReadable) {
  struct Case {
    const char* name;
    Maker maker;
    Bytes old_comment;
    Bytes new_comment;
    Bytes padding = {};
    Bytes trailing = {};  // data after the old comment, to follow the new one
  };
  const Case cases[] = {
      {"shorter", Maker::kInfoZip, Lines(3000, 'o'), "new banner\r\n"},
      {"same length", Maker::kPython, Lines(500, 'o'), Lines(500, 'n')},
      {"same length, padded", Maker::kPython, Lines(500, 'o'), Lines(500, 'n'), Bytes(64, '\x1A')},
      {"longer", Maker::kInfoZip, "old\n", Lines(3000, 'n')},
      {"no old comment", Maker::kInfoZip, "", Lines(200, 'n')},
      {"to empty", Maker::kPython, Lines(500, 'o'), ""},
      {"shorter, padded", Maker::kPython, Lines(500, 'o'), "new", Bytes(100, '\x1A')},
      {"longer, padded", Maker::kPython, "old", Lines(500, 'n'), Bytes(100, '\0')},
      {"zip64, longer", Maker::kInfoZip64, "old\n", Lines(1000, 'n')},
      {"zip64, shorter", Maker::kInfoZip64, Lines(1000, 'o'), "new"},
      {"stub, longer", Maker::kStubUnadjusted, "old\n", Lines(1000, 'n')},
      {"longer, data after", Maker::kInfoZip, "old\n", Lines(3000, 'n'), {}, Lines(700, 't')},
      {"shorter, data after", Maker::kPython, Lines(3000, 'o'), "new", {}, Lines(5000, 't')},
      {"zip64, data after", Maker::kInfoZip64, "old\n", Lines(1000, 'n'), {}, "JUNK"},
  };
  for (const Case& c : cases) {
    TempDir dir("kelvo-zip-");
    const Contents contents = MakeFiles(dir.Path());
    const std::string archive =
        MakeArchive(dir.Path(), c.maker, c.old_comment, c.padding + c.trailing);
    ASSERT_FALSE(archive.empty());
    const Bytes original = FileBytes(archive);
    const UnzipTest before = TestWithUnzip(archive);
    ASSERT_TRUE(before.no_errors);
    // As stored: Info-ZIP drops the old comment's last line end.
    const Bytes old_stored = PythonComment(archive);
    Bytes finished;

    for (int step = 1;; ++step) {
      SCOPED_TRACE(std::string(c.name) + ", stopped after step " + std::to_string(step));
      WriteFile(archive, original);
      const int stopped = EditInChild(archive, c.new_comment, step);
      if (stopped == 100 + static_cast<int>(Status::kOk)) {
        // The edit was done before it came to this step: it has no more.
        EXPECT_GT(step, 1);
        break;
      }
      ASSERT_EQ(stopped, 0);

      const UnzipTest after = TestWithUnzip(archive);
      EXPECT_EQ(after.exit_code, before.exit_code);
      EXPECT_TRUE(after.no_errors);
      EXPECT_TRUE(EntriesIntact(archive, contents));
      // The comment shows the old one, the new one's first bytes under the old length,
      // the new one, or the new one and the zeros that are to be cut (data after it
      // that moves, under a longer old length).
      const Bytes shown = PythonComment(archive);
      const bool expected =
          shown == old_stored || c.new_comment.starts_with(shown) ||
          (shown.starts_with(c.new_comment) &&
           (!c.trailing.empty() || std::ranges::all_of(shown.substr(c.new_comment.size()),
                                                       [](char b) { return b == 0; })));
      EXPECT_TRUE(expected) << shown.size();

      // Every state is one that this program accepts and finishes when run again.
      const Result redo = ReplaceComment(archive, AsSpan(c.new_comment), false);
      EXPECT_EQ(redo.status, Status::kOk) << Describe(redo);
      EXPECT_EQ(PythonComment(archive), c.new_comment);
      EXPECT_TRUE(EntriesIntact(archive, contents));
      if (finished.empty()) {
        finished = FileBytes(archive);
      } else {
        EXPECT_EQ(FileBytes(archive), finished);
      }
    }
    const std::size_t end = original.size() - c.padding.size() - old_stored.size();
    EXPECT_EQ(finished.size(), end + c.new_comment.size());
    EXPECT_TRUE(finished.ends_with(c.new_comment + c.trailing));
  }
}

TEST(ReplaceComment, UndoesAWriteThatFails) {
  // The file may not grow: writing a longer comment fails part way, with EFBIG.
  struct Case {
    const char* name;
    Bytes after;  // behind the old comment
  };
  const Case cases[] = {
      {"padding after the comment", Bytes(3, '\x1A')},
      {"data after the comment, which would move", Lines(700, 't')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kelvo-zip-");
    MakeFiles(dir.Path());
    const std::string archive = MakeArchive(dir.Path(), Maker::kInfoZip, "old\n", c.after);
    const Bytes original = FileBytes(archive);
    EXPECT_EQ(EditInChild(archive, Lines(5000, 'n'), 0, original.size() + 100),
              100 + static_cast<int>(Status::kWriteFailed));
    EXPECT_EQ(FileBytes(archive), original);
  }
}

// A move of the data after the comment stopped after any step, then run again with
// another comment: the copy it left serves, or a new one is made.
TEST(ReplaceComment, FinishesAStoppedMoveWithAnotherComment) {
  const Bytes data = Lines(700, 't');
  for (const Bytes& other : {Bytes("short"), Lines(2000, 'x')}) {
    for (int step = 1; step <= 3; ++step) {
      SCOPED_TRACE("other comment of " + std::to_string(other.size()) + " bytes, stopped after " +
                   std::to_string(step));
      TempDir dir("kelvo-zip-");
      const Contents contents = MakeFiles(dir.Path());
      const std::string archive = MakeArchive(dir.Path(), Maker::kInfoZip, "old\n", data);
      const Bytes original = FileBytes(archive);
      ASSERT_EQ(EditInChild(archive, Lines(1000, 'n'), step), 0);
      const Result result = ReplaceComment(archive, AsSpan(other), false);
      ASSERT_EQ(result.status, Status::kOk) << Describe(result);
      const Bytes finished = FileBytes(archive);
      EXPECT_TRUE(finished.ends_with(other + data));
      EXPECT_EQ(finished.size(), original.size() - 3 + other.size());  // "old" as stored
      EXPECT_EQ(PythonComment(archive), other);
      EXPECT_TRUE(EntriesIntact(archive, contents));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Power loss.

// One piece of the disk's work between two flushes: it lands whole or not at all.
struct Unit {
  std::size_t step = 0;      // of the interval's steps, in their order
  std::uint64_t offset = 0;  // kWrite: the bytes of the step that this piece holds
  std::uint64_t size = 0;
  bool extends = false;  // the part of an extending write past the old end, with the size
  bool truncates = false;
  bool structural = false;  // holds the length field or changes the size
};

struct Interval {
  std::vector<WriteStep> steps;
};

std::vector<Interval> Intervals(const std::vector<WriteStep>& recorded) {
  std::vector<Interval> intervals(1);
  for (const WriteStep& step : recorded) {
    if (step.kind == WriteStep::Kind::kFlush) {
      intervals.emplace_back();
    } else {
      intervals.back().steps.push_back(step);
    }
  }
  return intervals;
}

Bytes Apply(Bytes file, const WriteStep& step) {
  if (step.kind == WriteStep::Kind::kTruncate) {
    file.resize(step.size);
  } else if (step.kind == WriteStep::Kind::kWrite) {
    if (file.size() < step.offset + step.bytes.size()) file.resize(step.offset + step.bytes.size());
    std::copy(step.bytes.begin(), step.bytes.end(), file.begin() + step.offset);
  }
  return file;
}

// The interval's steps cut into units, for a disk that writes `sector` bytes whole.
std::vector<Unit> Units(const Bytes& before, const Interval& interval, std::uint64_t sector,
                        std::uint64_t length_field) {
  std::vector<Unit> units;
  std::uint64_t size = before.size();
  for (std::size_t i = 0; i < interval.steps.size(); ++i) {
    const WriteStep& step = interval.steps[i];
    if (step.kind == WriteStep::Kind::kTruncate) {
      units.push_back({.step = i, .truncates = true, .structural = true});
      size = step.size;
      continue;
    }
    const std::uint64_t end = step.offset + step.bytes.size();
    const std::uint64_t in_file_end = std::max(step.offset, std::min(end, size));
    for (std::uint64_t at = step.offset; at < in_file_end;) {
      const std::uint64_t piece_end = std::min(in_file_end, (at / sector + 1) * sector);
      const bool holds_length = at <= length_field + 1 && piece_end > length_field;
      units.push_back(
          {.step = i, .offset = at, .size = piece_end - at, .structural = holds_length});
      at = piece_end;
    }
    if (end > size) {
      units.push_back({.step = i,
                       .offset = in_file_end,
                       .size = end - in_file_end,
                       .extends = true,
                       .structural = true});
      size = end;
    }
  }
  return units;
}

// The file after the units in `landed` of the interval, on top of `before`.
Bytes Land(const Bytes& before, const Interval& interval, const std::vector<Unit>& units,
           const std::vector<bool>& landed) {
  Bytes file = before;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (!landed[u]) continue;
    const Unit& unit = units[u];
    const WriteStep& step = interval.steps[unit.step];
    if (unit.truncates) {
      file.resize(step.size);
      continue;
    }
    if (file.size() < unit.offset + unit.size) {
      if (!unit.extends) continue;  // its place was cut by a truncation that landed first
      file.resize(unit.offset + unit.size);
    }
    std::copy_n(step.bytes.begin() + (unit.offset - step.offset), unit.size,
                file.begin() + unit.offset);
  }
  return file;
}

// Every state the interval can leave. Pieces of comment text only are tried together in
// four patterns (none, all, and alternating both ways, which puts a landed piece beside a
// missing one at every boundary); the pieces of the length field and the size changes in
// every combination.
void AddStates(const Bytes& before, const Interval& interval, std::uint64_t sector,
               std::uint64_t length_field, std::set<Bytes>& states) {
  const std::vector<Unit> units = Units(before, interval, sector, length_field);
  std::vector<std::size_t> free_units;
  std::vector<std::size_t> text_units;
  for (std::size_t u = 0; u < units.size(); ++u) {
    (units[u].structural || units.size() <= 10 ? free_units : text_units).push_back(u);
  }
  ASSERT_LE(free_units.size(), 12u);
  for (std::uint32_t mask = 0; mask < (1u << free_units.size()); ++mask) {
    for (int pattern = 0; pattern < (text_units.empty() ? 1 : 4); ++pattern) {
      std::vector<bool> landed(units.size(), false);
      for (std::size_t i = 0; i < free_units.size(); ++i) landed[free_units[i]] = (mask >> i) & 1;
      for (std::size_t i = 0; i < text_units.size(); ++i) {
        landed[text_units[i]] =
            pattern == 1 || (pattern == 2 && i % 2 == 0) || (pattern == 3 && i % 2 == 1);
      }
      states.insert(Land(before, interval, units, landed));
    }
  }
}

struct Verdicts {
  std::set<std::string> failed;  // "reader: file"
};

// Judges every .zip file in `dir` with the four readers, in one run of each.
Verdicts JudgeAll(const std::string& dir, const std::vector<std::string>& names,
                  const std::map<std::string, Bytes>& entries) {
  Verdicts verdicts;
  Bytes all_data;
  for (const auto& [name, data] : entries) all_data += data;
  WriteFile(dir + "/expected.data", all_data);
  // The expected entries as Python bytes literals, every byte escaped.
  const auto literal = [](const Bytes& data) {
    std::string text = "b'";
    for (unsigned char c : data) {
      static const char kHex[] = "0123456789abcdef";
      text += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    }
    return text + "'";
  };
  Bytes python =
      "import os, sys, zipfile\n"
      "expected = {";
  for (const auto& [name, data] : entries) python += "'" + name + "': " + literal(data) + ",";
  python +=
      "}\n"
      "for path in sys.argv[1:]:\n"
      "    try:\n"
      "        with zipfile.ZipFile(path) as z:\n"
      "            ok = {n: z.read(n) for n in z.namelist()} == expected\n"
      "    except Exception:\n"
      "        ok = False\n"
      "    if not ok: print(os.path.basename(path))\n";
  WriteFile(dir + "/judge.py", python);
  std::string files;
  for (const std::string& name : names) files += " " + dir + "/" + name;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         Bytes text = Shell("python3 " + dir + "/judge.py" + files).text;
         std::size_t at = 0;
         while (at < text.size()) {
           const std::size_t end = text.find('\n', at);
           lines.push_back(text.substr(at, end - at));
           at = end == Bytes::npos ? text.size() : end + 1;
         }
         return lines;
       }()) {
    if (!line.empty()) verdicts.failed.insert("zipfile: " + line);
  }

  // unzip and 7-Zip report each archive in a block of its own.
  const auto blocks = [](const Bytes& text, const std::string& head) {
    std::map<std::string, Bytes> by_file;
    std::size_t at = text.find(head);
    while (at != Bytes::npos) {
      const std::size_t name_end = text.find('\n', at);
      const std::string name = text.substr(at + head.size(), name_end - at - head.size());
      const std::size_t next = text.find(head, name_end);
      by_file[name] = text.substr(name_end, next == Bytes::npos ? Bytes::npos : next - name_end);
      at = next;
    }
    return by_file;
  };
  const auto unzip = blocks(Shell("unzip -t '" + dir + "/s*.zip' 2>&1").text, "Archive:  ");
  const auto seven = blocks(Shell("7zz t -bb1 -bso1 -bse1 -an '-ai!" + dir + "/s*.zip' 2>&1").text,
                            "Testing archive: ");
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const auto u = unzip.find(path);
    bool unzip_ok = u != unzip.end() && u->second.find("No errors detected") != Bytes::npos;
    const auto s = seven.find(path);
    bool seven_ok = s != seven.end() && s->second.find("Everything is Ok") != Bytes::npos &&
                    s->second.find("ERRORS:") == Bytes::npos;
    for (const auto& [entry, data] : entries) {
      unzip_ok = unzip_ok && u->second.find("testing: " + entry) != Bytes::npos;
      seven_ok = seven_ok && s->second.find("T " + entry) != Bytes::npos;
    }
    if (!unzip_ok) verdicts.failed.insert("unzip: " + name);
    if (!seven_ok) verdicts.failed.insert("7-Zip: " + name);
  }
  const Bytes bsdtar = Shell("cd " + dir +
                             " && for f in s*.zip; do bsdtar -xOf \"$f\" 2>/dev/null | cmp -s - "
                             "expected.data || echo \"$f\"; done")
                           .text;
  std::size_t at = 0;
  while (at < bsdtar.size()) {
    const std::size_t end = bsdtar.find('\n', at);
    verdicts.failed.insert("bsdtar: " + bsdtar.substr(at, end - at));
    at = end + 1;
  }
  return verdicts;
}

TEST(ReplaceComment, EveryPowerLossStateIsReadAndFinished) {
  struct Transition {
    const char* name;
    std::size_t old_size;  // 0: no comment
    std::size_t new_size;
    int flushes;         // when the length field lies in one sector
    int flushes_across;  // when it lies across two
  };
  // Sizes whose length fields differ in both bytes; 496 and 784 (0x01F0, 0x0310) tear
  // into a value above the longer one when one byte lands without the other. Shorter, the
  // flush between the two bytes also orders the cut after the length.
  const Transition transitions[] = {
      {"same length", 700, 700, 0, 0},
      {"shorter", 784, 496, 2, 2},
      {"longer", 496, 784, 1, 2},
      {"much longer", 300, 1500, 1, 1},
      {"first comment", 0, 900, 1, 1},
      {"comment removed", 900, 0, 2, 2},
      // 752 (0x02F0) torn from 496 to 528: past the moved data, where its copy begins.
      {"a little longer", 496, 528, 1, 2},
  };
  struct Place {
    const char* name;
    std::size_t length_field_in_sector;  // of the length field's first byte
  };
  // Data after the comment, which moves with it: a few bytes, across a 512-byte sector
  // boundary, across a 4 KiB one, and more than bsdtar's end-record search reaches. Other records'
  // signatures and padding bytes in it, as in real trailers.
  struct Trailer {
    const char* name;
    Bytes bytes;
  };
  const auto junk = [](std::size_t size) {
    Bytes text;
    for (int i = 0; text.size() < size; ++i) {
      text += "junk " + std::to_string(i) + " PK\x03\x04 PK\x01\x02\x1A\xFF" + Bytes(1, '\0');
    }
    return text.substr(0, size);
  };
  const Trailer trailers[] = {{"", {}},
                              {", 5 bytes after", junk(5)},
                              {", 150 bytes after", junk(150)},
                              {", 700 bytes after", junk(700)},
                              {", 5000 bytes after", junk(5000)},
                              // Its copy takes the end record out of the last 16 KiB for a
                              // moment: bsdtar reads such an archive from its start.
                              {", 12000 bytes after", junk(12000)}};
  const std::uint64_t sectors[] = {512, 4096};
  TempDir dir("kelvo-zip-");
  const Built plain = Build({});
  std::map<std::string, Bytes> entries;
  for (const std::string name : {"file0.txt", "file1.txt"})
    entries[name] = "contents of " + name + "\r\n";

  std::vector<std::string> names;
  std::map<std::string, std::string> case_of;
  int count = 0;
  for (const std::uint64_t sector : sectors) {
    const Place places[] = {
        {"at a sector's start", 0},
        {"inside a sector", 100},
        {"across two sectors", static_cast<std::size_t>(sector - 1)},
        {"at a sector's end, the comment in the next", static_cast<std::size_t>(sector - 2)},
    };
    for (const Transition& t : transitions) {
      for (const Place& place : places) {
        for (const Trailer& trailer : trailers) {
          // Each length once: across 512-byte sectors the short ones, across 4 KiB the long.
          if (!trailer.bytes.empty() && (trailer.bytes.size() > 1000) != (sector == 4096)) continue;
          const std::string name = std::string(t.name) + ", length field " + place.name + ", " +
                                   std::to_string(sector) + "-byte sectors" + trailer.name;
          SCOPED_TRACE(name);
          // The first entry's comment in the central directory puts the end record there.
          const std::size_t length_field = plain.end_record + 20;
          const std::size_t shift =
              (place.length_field_in_sector + sector - length_field % sector) % sector;
          const Bytes old_comment = t.old_size == 0 ? Bytes() : Lines(t.old_size, 'o');
          const Bytes new_comment = t.new_size == 0 ? Bytes() : Lines(t.new_size, 'n');
          const Built built = Build({.comment = old_comment,
                                     .padding = trailer.bytes,
                                     .entry_comment = Bytes(shift, 'e')});
          ASSERT_EQ((built.end_record + 20) % sector, place.length_field_in_sector);

          const std::string work = dir / "work.zip";
          WriteFile(work, built.bytes);
          std::vector<WriteStep> recorded;
          const Result result =
              ReplaceComment(work, AsSpan(new_comment), false,
                             [&](const WriteStep& step) { recorded.push_back(step); });
          ASSERT_EQ(result.status, Status::kOk) << Describe(result);
          const Bytes finished = FileBytes(work);
          const bool straddles = (built.end_record + 21) % 512 == 0;
          if (trailer.bytes.empty()) {
            EXPECT_EQ(FlushCount(recorded), straddles ? t.flushes_across : t.flushes);
          } else {
            // The copy, then the comment, the data and the length (its two bytes in turn
            // where a torn value could count more than there is), then the cut.
            if (t.old_size == t.new_size) {
              EXPECT_EQ(FlushCount(recorded), 0);
            } else {
              const int flushes = FlushCount(recorded);
              EXPECT_TRUE(flushes == 2 || (straddles && flushes == 3)) << flushes;
            }
            EXPECT_TRUE(finished.ends_with(new_comment + trailer.bytes));
          }

          std::set<Bytes> states;
          Bytes before = built.bytes;
          for (const Interval& interval : Intervals(recorded)) {
            AddStates(before, interval, sector, built.end_record + 20, states);
            for (const WriteStep& step : interval.steps) before = Apply(before, step);
          }
          EXPECT_EQ(before, finished);

          // A run killed with writes not yet flushed: the re-run sees them (they are in the
          // page cache), but the disk may not have them. Until the re-run's first flush they
          // land, or not, in any order together with the re-run's own writes.
          const std::vector<Interval> intervals = Intervals(recorded);
          Bytes on_disk = built.bytes;
          for (const Interval& interval : intervals) {
            Bytes seen = on_disk;
            for (std::size_t made = 1; made <= interval.steps.size(); ++made) {
              seen = Apply(seen, interval.steps[made - 1]);
              WriteFile(work, seen);
              std::vector<WriteStep> rerun;
              const Result redo =
                  ReplaceComment(work, AsSpan(new_comment), false,
                                 [&](const WriteStep& step) { rerun.push_back(step); });
              ASSERT_EQ(redo.status, Status::kOk) << Describe(redo);
              EXPECT_TRUE(FileBytes(work) == finished) << "re-run after " << made << " steps";
              std::vector<Interval> after = Intervals(rerun);
              after[0].steps.insert(after[0].steps.begin(), interval.steps.begin(),
                                    interval.steps.begin() + static_cast<std::ptrdiff_t>(made));
              Bytes base = on_disk;
              for (const Interval& landing : after) {
                AddStates(base, landing, sector, built.end_record + 20, states);
                for (const WriteStep& step : landing.steps) base = Apply(base, step);
              }
            }
            for (const WriteStep& step : interval.steps) on_disk = Apply(on_disk, step);
          }
          for (const Bytes& state : states) {
            const std::string file = "s" + std::to_string(++count) + ".zip";
            WriteFile(dir / file, state);
            names.push_back(file);
            case_of[file] = name;
            // A re-run finishes the job, on a copy: the readers judge the state itself.
            WriteFile(work, state);
            const Result redo = ReplaceComment(work, AsSpan(new_comment), false);
            EXPECT_EQ(redo.status, Status::kOk) << Describe(redo);
            EXPECT_TRUE(FileBytes(work) == finished) << "state " << file;
          }
        }
      }
    }
  }
  const Verdicts verdicts = JudgeAll(dir.Path(), names, entries);
  for (const std::string& failure : verdicts.failed) {
    const std::string file = failure.substr(failure.find(": ") + 2);
    ADD_FAILURE() << failure << " (" << case_of[file] << ")";
  }
  EXPECT_FALSE(names.empty());
}

// ---------------------------------------------------------------------------------------
// A stop inside a write: a kill between the pages the kernel copies, or a write cut short
// by a file size limit and then killed. Every prefix of every write is a state.

// The lengths of a write of `size` bytes at `offset` at which it is cut: every one for a
// short write, else the first and last few and those around each 512-byte boundary.
std::vector<std::size_t> Cuts(std::uint64_t offset, std::size_t size) {
  std::set<std::size_t> cuts;
  for (std::size_t cut = 1; cut < size; ++cut) {
    const std::uint64_t end = offset + cut;
    if (size <= 160 || cut < 4 || size - cut < 4 || end % 512 <= 1 || end % 512 == 511) {
      cuts.insert(cut);
    }
  }
  return {cuts.begin(), cuts.end()};
}

// The file `file` with the first `cut` bytes of `step` written (a write past the end leaves
// a hole before them).
Bytes WritePrefix(Bytes file, const WriteStep& step, std::size_t cut) {
  if (file.size() < step.offset + cut) file.resize(step.offset + cut);
  std::copy_n(step.bytes.begin(), cut, file.begin() + static_cast<std::ptrdiff_t>(step.offset));
  return file;
}

TEST(ReplaceComment, EveryPrefixOfEveryWriteIsReadAndFinished) {
  struct Case {
    const char* name;
    Bytes old_comment;
    Bytes new_comment;
    Bytes after;  // data after the old comment, which moves
  };
  const auto junk = [](std::size_t size) {
    Bytes text;
    for (int i = 0; text.size() < size; ++i) text += "trailer " + std::to_string(i) + "\x1A\r\n";
    return text.substr(0, size);
  };
  const Case cases[] = {
      {"longer, data after", "old", Lines(1500, 'n'), junk(700)},
      {"shorter, data after", Lines(2000, 'o'), "new", junk(3000)},
      {"no old comment, a little data after", "", Lines(300, 'n'), junk(5)},
      {"longer, no data after", "old", Lines(1500, 'n'), ""},
      {"shorter, no data after", Lines(1500, 'o'), "new", ""},
  };
  TempDir dir("kelvo-zip-");
  std::map<std::string, Bytes> entries;
  for (const std::string name : {"file0.txt", "file1.txt"})
    entries[name] = "contents of " + name + "\r\n";
  std::vector<std::string> names;
  std::map<std::string, std::string> case_of;
  const Bytes other = Lines(900, 'x');  // another comment, for a re-run by another command
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = Build({.comment = c.old_comment, .padding = c.after});
    const std::string work = dir / "work.zip";
    WriteFile(work, built.bytes);
    std::vector<WriteStep> recorded;
    ASSERT_EQ(ReplaceComment(work, AsSpan(c.new_comment), false,
                             [&](const WriteStep& step) { recorded.push_back(step); })
                  .status,
              Status::kOk);
    const Bytes finished = FileBytes(work);
    WriteFile(work, built.bytes);
    ASSERT_EQ(ReplaceComment(work, AsSpan(other), false).status, Status::kOk);
    const Bytes finished_other = FileBytes(work);

    Bytes before = built.bytes;
    int states = 0;
    for (const WriteStep& step : recorded) {
      if (step.kind == WriteStep::Kind::kWrite) {
        for (const std::size_t cut : Cuts(step.offset, step.bytes.size())) {
          SCOPED_TRACE("write at " + std::to_string(step.offset) + " cut after " +
                       std::to_string(cut) + " of " + std::to_string(step.bytes.size()));
          const Bytes state = WritePrefix(before, step, cut);
          const std::string file = "s" + std::to_string(names.size()) + ".zip";
          WriteFile(dir / file, state);
          names.push_back(file);
          case_of[file] = c.name;
          ++states;
          // The same command finishes it to the same bytes; another one keeps the data.
          WriteFile(work, state);
          const Result redo = ReplaceComment(work, AsSpan(c.new_comment), false);
          ASSERT_EQ(redo.status, Status::kOk) << Describe(redo);
          EXPECT_TRUE(FileBytes(work) == finished);
          // Another command finishes a move whose note stands; the bytes of a comment being
          // written are known only to the edit that writes it.
          if (c.after.empty()) continue;
          WriteFile(work, state);
          const Result again = ReplaceComment(work, AsSpan(other), false);
          ASSERT_EQ(again.status, Status::kOk) << Describe(again);
          // A note cut short (only a file size limit cuts a write inside one sector) tells
          // its own edit alone where it stands: another keeps the data whole behind its
          // comment, and what of the cut note it cannot tell from data.
          const bool note = Bytes(step.bytes.begin(), step.bytes.end()).starts_with("\r\nKELVO");
          if (note) {
            const std::size_t comment_start = built.end_record + 22;
            EXPECT_EQ(FileBytes(work).substr(comment_start, other.size() + c.after.size()),
                      other + c.after);
          } else {
            EXPECT_TRUE(FileBytes(work) == finished_other);
          }
        }
      }
      before = Apply(before, step);
    }
    EXPECT_EQ(before, finished);
    EXPECT_GT(states, 3);
  }
  const Verdicts verdicts = JudgeAll(dir.Path(), names, entries);
  for (const std::string& failure : verdicts.failed) {
    const std::string file = failure.substr(failure.find(": ") + 2);
    ADD_FAILURE() << failure << " (" << case_of[file] << ")";
  }
}

}  // namespace
}  // namespace zipcomment::testing
