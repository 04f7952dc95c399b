/*
 * Checks parsing, lookup, display, edit distance, name suggestions and warnings through the
 * functions that settings.h declares. Most tests run a table of small cases in a loop, with a
 * trace that names the case at fault. Inputs are strings built in the test itself and no test
 * leaves state behind, so they can run in any order. The last test runs parser and warnings
 * together, which makes its line numbers depend on both.
 */
#include "node/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace node {
namespace {

// One text and all that parsing it should give. A bad_line of 0 with an empty bad_text means that
// every line was accepted.
struct ParseCase {
  const char* name;
  // A std::string, since the NUL case needs its length given: a plain C string would end at the
  // NUL and lose the last of its 8 bytes.
  std::string text;
  std::vector<std::pair<std::string, std::string>> settings;  // name, value, in file order
  std::size_t bad_line = 0;
  std::string bad_text;
  bool has_nul = false;
};

// Each case pins one rule of the file format. Where a line is bad, the settings before it are
// still expected, as in the "export FOO" case.
TEST(Settings, ParsesAsTheFileRulesSay) {
  const ParseCase cases[] = {
      {"plain lines", "A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}, 0, "", false},
      {"a last line without a line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, 0, "", false},
      {"comments and blank lines",
       "# x=y\n\n  \t\n  # indented\nA=1\n",
       {{"A", "1"}},
       0,
       "",
       false},
      {"DOS line ends, and CRs a file got twice",
       "A=1\r\nB=2\r\r\n",
       {{"A", "1"}, {"B", "2"}},
       0,
       "",
       false},
      {"a CR inside a value stays", "A=1\r2\n", {{"A", "1\r2"}}, 0, "", false},
      {"backslashes stand as written", "RA=C:\\RA\\\n", {{"RA", "C:\\RA\\"}}, 0, "", false},
      {"one pair of quotes dropped",
       "A='x y'\nB=\"C:\\K\"\nC=''\n",
       {{"A", "x y"}, {"B", "C:\\K"}, {"C", ""}},
       0,
       "",
       false},
      {"quotes that do not pair stay",
       "A='x\"\nB='\nC=x'\n",
       {{"A", "'x\""}, {"B", "'"}, {"C", "x'"}},
       0,
       "",
       false},
      {"only the outer pair goes", "A=''x''\n", {{"A", "'x'"}}, 0, "", false},
      {"blanks before the name", "  \tA=1\n", {{"A", "1"}}, 0, "", false},
      {"blanks after the value stay", "A=1  \n", {{"A", "1  "}}, 0, "", false},
      {"an empty value", "A=\n", {{"A", ""}}, 0, "", false},
      {"a later line of a name is kept too", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, 0, "", false},
      {"an equals sign in the value", "A=b=c\n", {{"A", "b=c"}}, 0, "", false},
      {"a blank before the equals sign", "A =1\n", {}, 1, "A =1", false},
      {"a name that begins with a digit", "# c\n1A=1\n", {}, 2, "1A=1", false},
      {"a shell line", "A=1\nexport FOO\n", {{"A", "1"}}, 2, "export FOO", false},
      {"a line without an equals sign", "A\r\n", {}, 1, "A", false},
      {"a NUL byte anywhere", std::string("A=1\nB=\0\n", 8), {}, 0, "", true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings parsed = ParseSettings(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    // Only name and value are compared here; `quoted` and `line` are checked in the next test.
    for (const Setting& s : parsed.lines) got.emplace_back(s.name, s.value);
    EXPECT_EQ(got, c.settings);
    EXPECT_EQ(parsed.bad_line, c.bad_line);
    EXPECT_EQ(parsed.bad_text, c.bad_text);
    EXPECT_EQ(parsed.has_nul, c.has_nul);
  }
}

TEST(Settings, TheLastLineOfANameCountsAndLinesAreNumbered) {
  const Settings parsed = ParseSettings("# head\nRA=C:\\A\n\nRA='C:\\B'\n");
  const Setting* ra = Find(parsed, "RA");
  // An ASSERT, because the checks below read through the pointer.
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->value, "C:\\B");
  EXPECT_EQ(ra->line, 4u);
  EXPECT_TRUE(ra->quoted);
  // Lookup minds case, unlike LikelyName.
  EXPECT_EQ(Find(parsed, "ra"), nullptr);
}

// Only the end of the value matters: a leading blank brings no quotes, and an empty value has no
// last character to test.
TEST(Settings, AValueEndingInBlanksIsShownInQuotes) {
  EXPECT_EQ(Shown("C:\\RA"), "C:\\RA");
  EXPECT_EQ(Shown(""), "");
  EXPECT_EQ(Shown(" C:\\RA"), " C:\\RA");
  EXPECT_EQ(Shown("C:\\RA "), "\"C:\\RA \"");
  EXPECT_EQ(Shown("/srv/c\t"), "\"/srv/c\t\"");
}

// COMPSEC and PTAH cost 1 because the swapped letters are neighbours. In ABC and CBA the A and C
// stand apart, so two changes are needed.
TEST(Settings, EditDistanceCountsASwapAsOne) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"COMSPEC", "COMSPEC", 0},
      {"COMPSEC", "COMSPEC", 1},
      {"DOSDIRVE_C", "DOSDRIVE_C", 1},
      {"KELVO_PROGAM", "KELVO_PROGRAM", 1},
      {"RA", "R", 1},
      {"", "TZ", 2},
      {"TMP", "TEMP", 1},
      {"PTAH", "PATH", 1},
      {"ABC", "CBA", 2},
      {"HOME", "TEMP", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(EditDistance(c.a, c.b), c.distance);
    // The distance must be the same both ways. The reverse call also gives the rows another width,
    // down to a single column when the second name is empty.
    EXPECT_EQ(EditDistance(c.b, c.a), c.distance);
  }
}

// A name that is right but for its case comes back in upper case, and one already right comes back
// as it is. TMPDIR gets nothing: it is two letters longer than TEMP, and a known name of four
// letters allows one edit.
TEST(Settings, LikelyNameIsTheOneMeant) {
  const struct {
    const char* name;
    const char* likely;
  } cases[] = {
      {"COMPSEC", "COMSPEC"},
      {"Ra", "RA"},
      {"KELVO_PROGAM", "KELVO_PROGRAM"},
      {"DOSDIRVE_C", "DOSDRIVE_C"},
      {"dosdrive_d", "DOSDRIVE_D"},
      {"KELVO_BANER_ROOT", "KELVO_BANNER_ROOT"},
      {"comspc", "COMSPEC"},
      {"RAS", "RA"},
      {"NOCOLOR", "NO_COLOR"},
      {"PATH", "PATH"},
      // Far from every name, or a short name two letters off: nothing is suggested.
      {"HOME", ""},
      {"X", ""},
      {"TMPDIR", ""},
      {"LANGUAGE", ""},
      {"KELVO_HELD_NAME", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LikelyName(c.name), c.likely);
  }
}

TEST(Settings, WarningsNameTheLineAndTheLikelyName) {
  const Settings parsed = ParseSettings(
      "RA=C:\\RA\n"
      "COMPSEC=C:\\KELVO\\COMMAND.COM\n"
      "Ra=C:\\RA\n"
      "home=/root\n"
      "KELVOTMP=C:\\TMP\n"
      "DOSDRIVE_C=/srv/bbs/c \n"
      "PATH='C:\\KELVO '\n"
      "HOME=/root\n");
  // In file order, with the file name "f" put in front as it was passed.
  const std::vector<std::string> expected = {
      "f:2: COMPSEC is no name that KELVO or kelvo-node uses: is COMSPEC meant?",
      "f:3: Ra is not in upper case, so it counts for nothing (DOS names are upper case): write "
      "RA",
      "f:4: home is not in upper case, so it counts for nothing (DOS names are upper case)",
      "f:5: KELVOTMP counts for nothing: kelvo-node sets it to the node's banner folder (set "
      "KELVO_BANNER_ROOT instead)",
      "f:6: the value of DOSDRIVE_C, \"/srv/bbs/c \", ends in blanks, which are part of it: "
      "remove them, or put the value in quotes where they are meant",
  };
  EXPECT_EQ(SettingsWarnings(parsed, "f", true), expected);
  // A run warns of names alone.
  const std::vector<std::string> names(expected.begin(), expected.end() - 1);
  // Leaving out the last expected line is enough, because the one warning about a value comes
  // last. A new case for blanks placed earlier would break this.
  EXPECT_EQ(SettingsWarnings(parsed, "f", false), names);
}
}  // namespace
}  // namespace node
