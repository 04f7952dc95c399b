#include "banner/banner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kHeader = " Filename     Description";
const std::string kRule = " " + std::string(12, '\xC4') + " " + std::string(65, '\xC4');
const std::string kCtrlZ = "\x1A";

const std::string kPlain = "plain one\r\nplain two\r\n";
const std::string kDescTemplate = "top\r\n#DESCRIPTION#\r\nbottom\r\n";

/// The table that stands in the banner for each marker line.
std::string Table(const std::vector<std::string>& stored) {
  std::string table = kHeader + "\r\n" + kRule + "\r\n";
  for (const std::string& line : stored) table += " " + line + "\r\n";
  return table;
}

/// The banner of kDescTemplate with these stored lines.
std::string DescBanner(const std::vector<std::string>& stored) {
  return "top\r\n" + Table(stored) + "bottom\r\n";
}

// Each test gets its own drive C: in a fresh temporary directory, laid out as a board:
// C:\KELVO holds the templates, C:\RA\FID the description list, C:\TMP the banner file.
class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    root_ = temp_.Path();
    ASSERT_EQ(setenv("DOSDRIVE_C", root_.c_str(), 1), 0);
    Fresh();
  }

  /// An empty board tree and settings that point into it, as for a new case.
  void Fresh() {
    for (const char* dir : {"KELVO", "RA", "TMP", "NODIR"}) fs::remove_all(root_ / dir);
    fs::create_directories(root_ / "KELVO");
    fs::create_directories(root_ / "RA" / "FID");
    fs::create_directories(root_ / "TMP");
    inputs_ = banner::BannerInputs{};
    inputs_.PlainTemplate = "C:\\KELVO\\KELVO.ASC";
    inputs_.DescTemplate = "C:\\KELVO\\KELVO.MAC";
    inputs_.DescList = "C:\\RA\\FID\\FILE_ID.1";
    inputs_.TempFile = "C:\\TMP\\BANNER$$.TMP";
    inputs_.UseDescriptions = true;
  }

  void Put(const fs::path& relative, const std::string& bytes) {
    platform::testing::WriteFile(root_ / relative, bytes);
  }
  void PutPlain(const std::string& bytes) { Put("KELVO/KELVO.ASC", bytes); }
  void PutDesc(const std::string& bytes) { Put("KELVO/KELVO.MAC", bytes); }
  void PutList(const std::string& bytes) { Put("RA/FID/FILE_ID.1", bytes); }

  /// The banner file's bytes; nullopt when there is none.
  std::optional<std::string> Banner(const fs::path& relative = "TMP/BANNER$$.TMP") {
    return platform::testing::ReadFile(root_ / relative);
  }

  /// Composes with this test's inputs; true when the banner was composed whole.
  bool Compose(std::string_view archive_name) {
    return banner::ComposeBanner(inputs_, archive_name).Composed();
  }

  platform::testing::TempDir temp_{"kelvo_banner_test."};
  banner::BannerInputs inputs_;
  fs::path root_;
};

TEST_F(BannerTest, DescriptionListEntries) {
  struct Case {
    const char* name;
    std::string archive;
    std::string list;
    std::vector<std::string> stored;  // empty: the plain template is used
  };
  const std::string name67(67, 'N');
  const std::vector<Case> cases = {
      {"no entry for the archive", "FOO.ZIP", "BAR.ZIP  Bar\r\n  more bar\r\n", {}},
      {"empty list", "FOO.ZIP", "", {}},
      {"continuation lines keep their two spaces",
       "FOO.ZIP",
       "BAR.ZIP bar\r\nFOO.ZIP  Foo tool\r\n  line two\r\n  line three\r\nBAZ.ZIP\r\n  baz\r\n",
       {"FOO.ZIP  Foo tool", "  line two", "  line three"}},
      {"an empty line closes the entry",
       "FOO.ZIP",
       "FOO.ZIP a\r\n\r\n  not stored\r\n",
       {"FOO.ZIP a"}},
      {"a single-space line closes the entry",
       "FOO.ZIP",
       "FOO.ZIP a\r\n  kept\r\n not stored\r\n  not stored\r\n",
       {"FOO.ZIP a", "  kept"}},
      {"a tab line closes the entry",
       "FOO.ZIP",
       "FOO.ZIP a\r\n\t not stored\r\n  not stored\r\n",
       {"FOO.ZIP a"}},
      {"two entries, in list order",
       "FOO.ZIP",
       "FOO.ZIP first\r\n  one\r\nBAR.ZIP bar\r\n  bar\r\nFOO.ZIP second\r\n  two\r\n",
       {"FOO.ZIP first", "  one", "FOO.ZIP second", "  two"}},
      {"other letter case opens nothing", "FOO.ZIP", "foo.zip x\r\n  y\r\nFoo.Zip z\r\n", {}},
      {"a longer name opens an entry too", "FOO.ZIP", "FOO.ZIPPED x\r\n", {"FOO.ZIPPED x"}},
      {"the name must stand first", "FOO.ZIP", " FOO.ZIP x\r\nXFOO.ZIP\r\n  FOO.ZIP\r\n", {}},
      {"a line shorter than the name", "FOO.ZIP", "FOO.ZI\r\n", {}},
      {"the name alone, without a line end", "FOO.ZIP", "BAR.ZIP\r\nFOO.ZIP", {"FOO.ZIP"}},
      {"a stored line is cut to 79",
       "FOO.ZIP",
       "FOO.ZIP " + std::string(100, 'd') + "\r\n  next\r\n",
       {"FOO.ZIP " + std::string(71, 'd'), "  next"}},
      {"the rest of a line over 255 is skipped, not a line of its own",
       "FOO.ZIP",
       "BAR.ZIP " + std::string(247, 'b') + "FOO.ZIP rest\r\n  x\r\n",
       {}},
      {"an entry line over 255 leaves the next line alone",
       "FOO.ZIP",
       "FOO.ZIP " + std::string(292, 'a') + "\r\n  cont\r\n",
       {"FOO.ZIP " + std::string(71, 'a'), "  cont"}},
      {"a bare LF is part of the line",
       "FOO.ZIP",
       "FOO.ZIP a\n  b\r\nBAR.ZIP a\nFOO.ZIP b\r\n",
       {"FOO.ZIP a\n  b"}},
      {"Ctrl-Z ends the list",
       "FOO.ZIP",
       "FOO.ZIP a\r\n  b" + kCtrlZ + "  c\r\n  d\r\n",
       {"FOO.ZIP a", "  b"}},
      {"a bare CR ends a line", "FOO.ZIP", "FOO.ZIP a\r  b\r\r\n  c\r", {"FOO.ZIP a", "  b"}},
      {"the archive name is cut to 67", name67 + "XYZ", name67 + "Q tail\r\n", {name67 + "Q tail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PutPlain(kPlain);
    PutDesc(kDescTemplate);
    PutList(c.list);
    EXPECT_TRUE(Compose(c.archive));
    EXPECT_EQ(Banner(), c.stored.empty() ? kPlain : DescBanner(c.stored));
    // The same from a run's one reading of the list for all its archives, among them names
    // that another name begins with.
    banner::DescriptionCache cache;
    cache.names = {"FOO.ZIPPED", c.archive.substr(0, 67), "BAR.ZIP", "FOO.ZI"};
    inputs_.Descriptions = &cache;
    EXPECT_TRUE(Compose(c.archive));
    EXPECT_EQ(Banner(), c.stored.empty() ? kPlain : DescBanner(c.stored));
    EXPECT_TRUE(cache.loaded);
  }
}

TEST_F(BannerTest, ARunsListIsReadAgainOnlyWhenItChanges) {
  PutPlain(kPlain);
  PutDesc(kDescTemplate);
  const fs::path list = root_ / "RA/FID/FILE_ID.1";
  banner::DescriptionCache cache;
  cache.names = {"FOO.ZIP", "BAR.ZIP"};
  inputs_.Descriptions = &cache;
  // The list's time set to a moment of its own, so that a change shows by it alone.
  auto set_time = [&list](std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, list.c_str(), times, 0), 0);
  };
  PutList("FOO.ZIP one\r\nBAR.ZIP bar\r\n");
  set_time(1'000'000'000);
  ASSERT_TRUE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), DescBanner({"FOO.ZIP one"}));
  ASSERT_TRUE(Compose("BAR.ZIP"));
  EXPECT_EQ(Banner(), DescBanner({"BAR.ZIP bar"}));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> stored;  // FOO.ZIP's lines afterwards; empty: the plain banner
  };
  const std::vector<Case> cases = {
      {"a longer list",
       [&] { PutList("FOO.ZIP one\r\n  two\r\nBAR.ZIP bar\r\n"); },
       {"FOO.ZIP one", "  two"}},
      {"the same size, another time",
       [&] {
         PutList("FOO.ZIP six\r\n  two\r\nBAR.ZIP bar\r\n");
         set_time(1'000'000'100);
       },
       {"FOO.ZIP six", "  two"}},
      {"another file of the same size and time put at its name",
       [&] {
         const fs::path other = root_ / "RA/FID/other";
         platform::testing::WriteFile(other, "FOO.ZIP new\r\n  two\r\nBAR.ZIP bar\r\n");
         const struct timespec times[2] = {{1'000'000'100, 0}, {1'000'000'100, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, list);
       },
       {"FOO.ZIP new", "  two"}},
      {"the list removed", [&] { fs::remove(list); }, {}},
      {"the list back", [&] { PutList("FOO.ZIP back\r\n"); }, {"FOO.ZIP back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    ASSERT_TRUE(Compose("FOO.ZIP"));
    EXPECT_EQ(Banner(), c.stored.empty() ? kPlain : DescBanner(c.stored));
  }
  // The templates read once too, and again when one changes.
  banner::TemplateCache templates;
  inputs_.Templates = &templates;
  ASSERT_TRUE(Compose("BAR.ZIP"));
  EXPECT_EQ(Banner(), kPlain);
  fs::remove(list);
  ASSERT_TRUE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), kPlain);
  PutPlain("plain six\r\nplain two\r\n");
  const fs::path plain = root_ / "KELVO/KELVO.ASC";
  const struct timespec later[2] = {{1'000'000'200, 0}, {1'000'000'200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), later, 0), 0);
  ASSERT_TRUE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), "plain six\r\nplain two\r\n");
  PutPlain("\r\nplain two\r\n#DESCRIPTION#\r\n");
  ASSERT_TRUE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), "\r\nplain two\r\n#DESCRIPTION#\r\n");
  fs::remove(plain);
  EXPECT_FALSE(Compose("FOO.ZIP"));

  // An archive the run was not told of reads the list itself.
  PutList("FOO.ZIP back\r\nNEW.ZIP late\r\n");
  ASSERT_TRUE(Compose("NEW.ZIP"));
  EXPECT_EQ(Banner(), DescBanner({"NEW.ZIP late"}));
}

TEST_F(BannerTest, StoresAtMostOneHundredLines) {
  // Every line of the list that would be stored, numbered so that a lost or reordered one shows.
  auto entry = [](int line_count) {
    std::vector<std::string> lines;
    for (int i = 0; i < line_count; ++i) {
      lines.push_back((i == 0 ? "FOO.ZIP " : "  ") + std::to_string(1000 + i));
    }
    return lines;
  };
  auto list_of = [](const std::vector<std::string>& lines) {
    std::string list;
    for (const std::string& line : lines) list += line + "\r\n";
    return list;
  };
  const std::vector<std::string> hundred = entry(100);
  struct Case {
    const char* name;
    std::string list;
  };
  const std::vector<Case> cases = {
      {"exactly 100", list_of(hundred)},
      {"101: the last is dropped", list_of(entry(101))},
      {"a second entry past the 100th is dropped", list_of(hundred) + "FOO.ZIP again\r\n  x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PutDesc("#DESCRIPTION#\r\nmiddle\r\n#DESCRIPTION#\r\n");
    PutList(c.list);
    EXPECT_TRUE(Compose("FOO.ZIP"));
    EXPECT_EQ(Banner(), Table(hundred) + "middle\r\n" + Table(hundred));
    banner::DescriptionCache cache;
    cache.names = {"FOO.ZIP"};
    inputs_.Descriptions = &cache;
    EXPECT_TRUE(Compose("FOO.ZIP"));
    EXPECT_EQ(Banner(), Table(hundred) + "middle\r\n" + Table(hundred));
  }
}

TEST_F(BannerTest, MarkerLines) {
  const std::vector<std::string> stored = {"FOO.ZIP desc", "  more"};
  const std::string table = Table(stored);
  struct Case {
    const char* name;
    std::string desc_template;
    std::string banner;
  };
  const std::vector<Case> cases = {
      {"marker", "#DESCRIPTION#\r\n", table},
      {"lower case with spaces around", "a\r\n   #description#  \r\nb\r\n",
       "a\r\n" + table + "b\r\n"},
      {"mixed case", "#Description#\r\n", table},
      {"a tab before it is copied", "\t#DESCRIPTION#\r\n", "\t#DESCRIPTION#\r\n"},
      {"a tab after it is copied", "#description#\t\r\n", "#description#\t\r\n"},
      {"other text on the line is copied", "#DESCRIPTION# here\r\nx#DESCRIPTION#\r\n",
       "#DESCRIPTION# here\r\nx#DESCRIPTION#\r\n"},
      {"a bare LF makes it another line", "#DESCRIPTION#\n", "#DESCRIPTION#\n\r\n"},
      {"two markers give two whole tables", "#DESCRIPTION#\r\n--\r\n #DESCRIPTION#\r\n",
       table + "--\r\n" + table},
      {"no marker: copied, the descriptions nowhere", "just\r\ntext\r\n", "just\r\ntext\r\n"},
      {"marker on a last line without line end", "top\r\n#DESCRIPTION#", "top\r\n" + table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PutPlain(kPlain);
    PutDesc(c.desc_template);
    PutList("FOO.ZIP desc\r\n  more\r\n");
    EXPECT_TRUE(Compose("FOO.ZIP"));
    EXPECT_EQ(Banner(), c.banner);
  }
}

TEST_F(BannerTest, TemplateLineEnds) {
  std::string lf_only;
  for (int i = 0; i < 3; ++i) lf_only += std::string(100, 'a' + i) + "\n";
  struct Case {
    const char* name;
    std::string plain_template;
    std::string banner;
  };
  const std::vector<Case> cases = {
      {"CR LF", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"CR only", "one\rtwo\r", "one\r\ntwo\r\n"},
      {"LF only is one line", "one\ntwo\n", "one\ntwo\n\r\n"},
      {"LF only over 255 keeps 255", lf_only, lf_only.substr(0, 255) + "\r\n"},
      {"no line end on the last line", "one\r\ntwo", "one\r\ntwo\r\n"},
      {"CR CR LF gives an empty line", "a\r\r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"CR LF LF: the second LF starts the next line", "a\r\n\nb\r\n", "a\r\n\nb\r\n"},
      {"one empty line", "\r\n", "\r\n"},
      {"Ctrl-Z inside a line", "a\r\nb" + kCtrlZ + "c\r\nd\r\n", "a\r\nb\r\n"},
      {"Ctrl-Z at a line start", "a\r\n" + kCtrlZ + "b\r\n", "a\r\n"},
      {"Ctrl-Z first", kCtrlZ + "a\r\n", ""},
      {"over 255, the rest skipped", std::string(300, 'x') + "\r\nnext\r\n",
       std::string(255, 'x') + "\r\nnext\r\n"},
      {"exactly 255", std::string(255, 'y') + "\r\n", std::string(255, 'y') + "\r\n"},
      {"bytes pass through", std::string("\0\xFF\xC4\x84 \t", 6) + "\r\n",
       std::string("\0\xFF\xC4\x84 \t", 6) + "\r\n"},
      {"an empty template gives an empty banner", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PutPlain(c.plain_template);
    EXPECT_TRUE(Compose("FOO.ZIP"));
    EXPECT_EQ(Banner(), c.banner);
  }
}

TEST_F(BannerTest, PlainTemplateWhenTheListIsNotConsulted) {
  struct Case {
    const char* name;
    bool use_descriptions;
    bool list_present;
  };
  const std::vector<Case> cases = {
      {"descriptions off (no description template at start-up)", false, true},
      {"list gone since start-up", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PutPlain(kPlain);
    PutDesc(kDescTemplate);
    if (c.list_present) PutList("FOO.ZIP desc\r\n");
    inputs_.UseDescriptions = c.use_descriptions;
    EXPECT_TRUE(Compose("FOO.ZIP"));
    EXPECT_EQ(Banner(), kPlain);
  }
}

TEST_F(BannerTest, EachCallStartsAfresh) {
  PutPlain(kPlain);
  PutDesc(kDescTemplate);
  PutList("FOO.ZIP foo\r\n  more\r\n");
  Put("TMP/BANNER$$.TMP", std::string(1000, 'o'));  // a longer banner left from before
  EXPECT_TRUE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), DescBanner({"FOO.ZIP foo", "  more"}));

  // The previous archive's lines are gone.
  EXPECT_TRUE(Compose("BAR.ZIP"));
  EXPECT_EQ(Banner(), kPlain);

  // Changes between two archives take effect for the next one.
  PutList("FOO.ZIP new\r\n");
  PutDesc("#DESCRIPTION#\r\n");
  EXPECT_TRUE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), Table({"FOO.ZIP new"}));

  // A failed call leaves nothing behind for the next.
  fs::remove(root_ / "KELVO" / "KELVO.MAC");
  EXPECT_FALSE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), "");
  PutDesc(kDescTemplate);
  EXPECT_TRUE(Compose("FOO.ZIP"));
  EXPECT_EQ(Banner(), DescBanner({"FOO.ZIP new"}));
}

TEST_F(BannerTest, FailedStepsAreReported) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> banner;  // nullopt: no banner file
    banner::Failure failure;
    std::string file;  // the file named as the failed step's
  };
  const std::string old_banner = "old banner\r\n";
  const std::vector<Case> cases = {
      {"plain template missing",
       [&] {
         PutDesc(kDescTemplate);
         PutList("BAR.ZIP bar\r\n");
       },
       "", banner::Failure::kTemplate, "C:\\KELVO\\KELVO.ASC"},
      {"description template missing: the plain one is not used instead",
       [&] {
         PutPlain(kPlain);
         PutList("FOO.ZIP foo\r\n");
       },
       "", banner::Failure::kTemplate, "C:\\KELVO\\KELVO.MAC"},
      {"list is a directory: an empty banner, not the plain template",
       [&] {
         PutPlain(kPlain);
         PutDesc(kDescTemplate);
         fs::create_directory(root_ / "RA" / "FID" / "FILE_ID.1");
       },
       "", banner::Failure::kDescList, "C:\\RA\\FID\\FILE_ID.1"},
      {"the banner file's directory is missing",
       [&] {
         PutPlain(kPlain);
         inputs_.TempFile = "C:\\NODIR\\BANNER$$.TMP";
       },
       std::nullopt, banner::Failure::kBannerFile, "C:\\NODIR\\BANNER$$.TMP"},
      {"a read-only banner file stands there",
       [&] {
         PutPlain(kPlain);
         Put("TMP/BANNER$$.TMP", old_banner);
         fs::permissions(root_ / "TMP" / "BANNER$$.TMP",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       old_banner, banner::Failure::kBannerFile, "C:\\TMP\\BANNER$$.TMP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange();
    const banner::Outcome outcome = banner::ComposeBanner(inputs_, "FOO.ZIP");
    EXPECT_FALSE(outcome.Composed());
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.file.View(), c.file);
    EXPECT_EQ(Banner(), c.banner);
    EXPECT_FALSE(fs::exists(root_ / "NODIR"));
    // The templates are only read.
    if (fs::exists(root_ / "KELVO" / "KELVO.ASC")) {
      EXPECT_EQ(Banner("KELVO/KELVO.ASC"), kPlain);
    }
  }
}

// A disk that fills up, played by a file size limit in a child process so that the limit
// touches nothing else: the banner keeps what reached the disk and the call says so.
TEST_F(BannerTest, FullDiskIsReported) {
  struct Case {
    const char* name;
    int line_count;
    rlim_t limit_bytes;
  };
  const std::vector<Case> cases = {
      {"everything buffered: the failure shows at the close", 10, 50},
      {"the failure shows at a write", 2000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::string plain;
    for (int i = 0; i < c.line_count; ++i) plain += "line " + std::to_string(10000 + i) + "\r\n";
    PutPlain(plain);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = std::min(c.limit_bytes, limit.rlim_max);
      setrlimit(RLIMIT_FSIZE, &limit);
      const banner::Outcome outcome = banner::ComposeBanner(inputs_, "FOO.ZIP");
      _exit(outcome.Composed() ? 0 : outcome.failure == banner::Failure::kBannerFile ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "a banner cut short was not blamed on the banner file";
    const std::optional<std::string> banner = Banner();
    ASSERT_TRUE(banner.has_value());
    EXPECT_LE(banner->size(), c.limit_bytes);
    EXPECT_EQ(plain.substr(0, banner->size()), *banner);
  }
}

}  // namespace

// A preview reads as a composition does and gives the bytes it would write, writing nothing.
TEST_F(BannerTest, PreviewGivesWhatCompositionWrites) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t description_lines;
  };
  const std::vector<Case> cases = {
      {"the description banner",
       [&] {
         PutPlain(kPlain);
         PutDesc(kDescTemplate);
         PutList("FOO.ZIP  Foo tool\r\n  line two\r\n");
       },
       2},
      {"the plain banner", [&] { PutPlain(kPlain); }, 0},
      {"the list is a directory",
       [&] {
         PutPlain(kPlain);
         PutDesc(kDescTemplate);
         fs::create_directory(root_ / "RA" / "FID" / "FILE_ID.1");
       },
       0},
      {"the template is missing", [&] { PutDesc(kDescTemplate); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.arrange();
    const banner::Preview preview = banner::PreviewBanner(inputs_, "FOO.ZIP");
    EXPECT_FALSE(Banner().has_value()) << "the preview wrote the banner file";
    const banner::Outcome outcome = banner::ComposeBanner(inputs_, "FOO.ZIP");
    EXPECT_EQ(preview.outcome.failure, outcome.failure);
    EXPECT_EQ(preview.outcome.file.View(), outcome.file.View());
    EXPECT_EQ(preview.description_lines, c.description_lines);
    if (outcome.Composed()) {
      EXPECT_EQ(preview.banner, Banner());
    }
  }
}
