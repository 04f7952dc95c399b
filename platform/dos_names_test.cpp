#include "platform/dos_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace platform::dos_names {
namespace {

TEST(DosNames, ShortNameTest) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"FOO.TXT", true},       {"foo.txt", true},  // judged upper-cased
      {"ABCDEFGH.IJK", true},  {"README", true},  {"$#@()!%.{}`", true}, {"~_-'^&", true},
      {"\x80\xff.\xe9", true},  // bytes from 0x80 up are name characters
      {"ABCDEFGHI", false},    {"A.TEXT", false}, {".bashrc", false},    {"NAME.", false},
      {"A..B", false},         {"A.B.C", false},  {"A B", false},        {"A+B", false},
      {"A[1]", false},         {"A\tB", false},   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsShortName(c.name), c.valid);
  }
}

std::map<std::string, std::string> AliasMap(const std::vector<std::string>& names) {
  std::vector<std::string> shown = ShortNames(names);
  std::map<std::string, std::string> by_name;
  for (std::size_t i = 0; i < names.size(); ++i) by_name[names[i]] = shown[i];
  return by_name;
}

TEST(DosNames, AliasForms) {
  struct Case {
    std::string host;
    std::string shown;
  };
  const Case cases[] = {
      {"foo.zip", "FOO.ZIP"},
      {"LongFileName.text", "LONGFI~1.TEX"},
      {".bashrc", "BASHRC~1"},            // the base comes from what follows the dot
      {"archive.tar.gz", "ARCHIV~1.GZ"},  // split at the last dot; inner dots dropped
      {"a b.txt", "AB~1.TXT"},            // the space is dropped
      {"+++", "_~1"},                     // nothing usable left of the base
      {"NAME.", "NAME~1"},                // a trailing dot is no 8.3 name
      {"x.jpeg", "X~1.JPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> shown = ShortNames({c.host});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.shown);
    EXPECT_TRUE(IsShortName(shown[0]));
  }
}

TEST(DosNames, AliasNumbersFollowByteOrderNotListingOrder) {
  std::vector<std::string> names = {"longfilename.txt", "LONGFI~1.TXT", "longfile_2.txt",
                                    "longfile_3.txt",   "readme",       "Read Me.txt"};
  std::map<std::string, std::string> first = AliasMap(names);
  // A real 8.3 name keeps its name; aliases step around it.
  EXPECT_EQ(first["LONGFI~1.TXT"], "LONGFI~1.TXT");
  EXPECT_EQ(first["longfile_2.txt"], "LONGFI~2.TXT");
  EXPECT_EQ(first["longfile_3.txt"], "LONGFI~3.TXT");
  EXPECT_EQ(first["longfilename.txt"], "LONGFI~4.TXT");
  EXPECT_EQ(first["readme"], "README");
  EXPECT_EQ(first["Read Me.txt"], "README~1.TXT");

  std::vector<std::string> reordered = names;
  std::reverse(reordered.begin(), reordered.end());
  EXPECT_EQ(AliasMap(reordered), first);
  std::rotate(reordered.begin(), reordered.begin() + 2, reordered.end());
  EXPECT_EQ(AliasMap(reordered), first);
}

TEST(DosNames, AliasStemShrinksForLongerNumbers) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("verylongname_" + std::to_string(100 + i) + ".log");
  std::map<std::string, std::string> shown = AliasMap(names);
  EXPECT_EQ(shown["verylongname_100.log"], "VERYLO~1.LOG");
  EXPECT_EQ(shown["verylongname_108.log"], "VERYLO~9.LOG");
  EXPECT_EQ(shown["verylongname_109.log"], "VERYL~10.LOG");
  EXPECT_EQ(shown["verylongname_111.log"], "VERYL~12.LOG");
}

TEST(DosNames, CaseVariantsShareTheirShortName) {
  std::vector<std::string> shown = ShortNames({"foo.txt", "FOO.TXT", ".", ".."});
  EXPECT_EQ(shown, (std::vector<std::string>{"FOO.TXT", "FOO.TXT", ".", ".."}));
}

TEST(DosNames, WildcardMatch) {
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {"*.ZIP", "FOO.ZIP", true},
      {"*.zip", "FOO.ZIP", true},
      {"*.ZIP", "FOO.ZIPX", true},  // past the field's end nothing counts
      {"*.ZIP", "FOO.ZI", false},
      {"*.ZIP", "ZIP", false},
      {"*.*", "README", true},
      {"*.*", "A.B", true},
      {"*", "README", true},
      {"*", "FOO.ZIP", false},  // no extension field given: it must be empty
      {"*.", "README", true},
      {"*.", "FOO.Z", false},
      {"A?.TXT", "A.TXT", true},  // "?" also matches the padding
      {"A?.TXT", "AB.TXT", true},
      {"A?.TXT", "ABC.TXT", false},
      {"F*X.TXT", "FOO.TXT", true},  // the rest of the field after "*" is ignored
      {"FOO.TXT", "FOO.TXT", true},
      {"FOO.TXT", "FOO.TX", false},
      {"*.Z*", "A.ZIP", true},
      {"????????.???", "ABCDEFGH.IJK", true},
      {"*.*", ".", true},
      {"*.*", "..", true},
      {"*.ZIP", "..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.name);
    EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.match);
  }
}

}  // namespace
}  // namespace platform::dos_names
