#include "platform/dos_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/dos_names_test_table.h"

namespace platform::dos_names {
namespace {

TEST(DosNames, ShortNameTest) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"FOO.TXT", true},
      {"foo.txt", true},
      {"Foo.tXt", true},  // any case
      {"ABCDEFGH.IJK", true},
      {"README", true},
      {"$#@()!%.{}`", true},
      {"~_-'^&", true},
      {"\x80\xff.\xe9", true},  // bytes from 0x80 up are name characters
      {"NAME.", true},          // a trailing dot is an empty extension
      {".", true},
      {"..", true},
      {"ABCDEFGHI", false},
      {"A.TEXT", false},
      {".bashrc", false},
      {"...", false},
      {"A..B", false},
      {"A.B.C", false},
      {"A.B.", false},
      {"A B", false},
      {"A+B", false},
      {"A[1]", false},
      {"A\tB", false},
      {"", false},
      {"ABCDEFGHI.", false},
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

// Every name a real dosemu2 showed for a host name alone in a folder.
TEST(DosNames, MeasuredNamesAlone) {
  for (const testing::MeasuredName& m : testing::MeasuredNames()) {
    SCOPED_TRACE(m.host);
    EXPECT_EQ(OwnShortName(m.host), m.shown);
    EXPECT_EQ(ShortNames({m.host}), std::vector<std::string>{m.shown});
  }
}

// The names dosemu2 shows for these host names. The first three are worked out by hand:
// "abcdefghi" sums to 0x4C59 = 19545, 19545 % 1849 = 1055 = 24 * 43 + 23, "O" and "N".
// "longname.text" sums to 0x5F339 = 389945, % 1849 = 1655 = 38 * 43 + 21, "!" and "L".
// "longname.txt" is 8.3 already. Host names are UTF-8, shown names CP437 bytes; an empty
// shown name is one DOS cannot open.
TEST(DosNames, AliasForms) {
  struct Case {
    std::string host;
    std::string shown;
  };
  const Case cases[] = {
      {"abcdefghi", "ABCDE~ON"},
      {"longname.text", "LONGN~!L.TEX"},
      {"longname.txt", "LONGNAME.TXT"},
      {"foo.zip", "FOO.ZIP"},
      {"NAME.", "NAME"},
      {"Old Archive.zip", "OLDAR~60.ZIP"},  // the space is skipped
      {"a-long-archive-name.zip", "A-LON~UD.ZIP"},
      {".bashrc", "BASHR~Q!.___"},        // only a leading dot: the extension is ___
      {".hidden.zip", "HIDDE~RV.ZIP"},    // leading dot skipped in the base
      {"archive.tar.gz", "ARCHI~GN.GZ"},  // split at the last dot; inner dots skipped
      {"a.b.c.d", "ABC~$I.D"},
      {"a b.txt", "AB~9!.TXT"},
      {"+++", "~4-"},  // nothing usable for the base
      {"...", "~4U"},
      {".ab", "AB~00.___"},      // the sum of the empty part before the dot
      {"foo.bar.", "FOOBA~BR"},  // a trailing dot: no extension
      {"x.jpeg", "X~90.JPE"},
      {"semi;colon[1].txt", "SEMIC~G!.TXT"},
      {"Read Me.txt", "READM~EG.TXT"},
      {"Read Me.TXT", "READM~E$.TXT"},  // an upper-case extension is summed too
      // Characters of the code page become its bytes, upper-cased by its table.
      {"Stra\xC3\x9F"
       "e.zip",
       "STRA\xE1"
       "E.ZIP"},  // no upper-case sharp s: kept
      {"\xC3\xB1"
       "and\xC3\xBA.zip",
       "\xA5"
       "ANDU.ZIP"},  // Ñ is in it, Ú is not: U
      {"\xC3\x89"
       "COLE-Long.zip",
       "\x90"
       "COLE~14.ZIP"},  // summed as CP437 bytes
      {"Gro\xC3\x9F"
       "e Datei.ZIP",
       "GRO\xE1"
       "E~CR.ZIP"},
      // Others as the nearest the code page has, "?" or "_" (not name characters).
      {"\xC3\x83.zip", "A.ZIP"},                                // Ã
      {"\xC3\x98rsted-archive.zip", "\xE8RSTE~ON.ZIP"},         // Ø as φ, then Φ
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.zip", "~4H.ZIP"},  // three "?"
      {"\xF0\x9F\x98\x80.zip", "_.ZIP"},                        // beyond U+FFFF
      {"\xF4\x90\x80\x80.zip", "_.ZIP"},      // beyond U+10FFFF, as the C library reads it
      {"\xF8\x88\x80\x80\x80.zip", "_.ZIP"},  // and the old five-byte form
      {"tab\there.zip", "TABHE~4T.ZIP"},      // a control character has no byte of its own
      // No name DOS can open: an upper case of "?", or no UTF-8 at all.
      {"fl\xC3\xBBte.zip", ""},  // û has no upper case in the code page
      {"\xCE\xB1.zip", ""},      // nor α
      {"\xE9t\xE9.zip", ""},     // Latin-1 bytes
      {"caf\xC3.zip", ""},       // a cut sequence
      {"\xC0\xAF.zip", ""},      // an overlong "/"
      {"\xED\xA0\x80.zip", ""},  // a surrogate
      {"\xFE.zip", ""},          // no lead byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(OwnShortName(c.host), c.shown);
    std::vector<std::string> shown = ShortNames({c.host});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.shown);
    if (!c.shown.empty()) {
      EXPECT_TRUE(IsShortName(shown[0]));
    }
  }
}

// The case the lookup relies on: upper case is stable, a letter's lower case leads back to
// it, and every byte of a DOS name leads to a host name that leads back to that byte.
TEST(DosNames, CodePageCaseAndConversion) {
  struct Case {
    unsigned char byte;
    unsigned char upper;
    unsigned char lower;
  };
  const Case cases[] = {
      {'a', 'A', 'a'},    {'A', 'A', 'a'},    {0x82, 0x90, 0x82}, {0x90, 0x90, 0x82},
      {0x84, 0x8E, 0x84}, {0x8E, 0x8E, 0x84}, {0x8B, 'I', 0x8B},  {0x96, '?', 0x96},
      {0xE5, 0xE4, 0xE5}, {0xE4, 0xE4, 0xE5}, {0xE1, 0xE1, 0xE1}, {0xE2, 0xE2, '?'},
      {0xB3, 0xB3, 0xB3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(UpperDos(c.byte), c.upper);
    EXPECT_EQ(LowerDos(c.byte), c.lower);
  }
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto byte = static_cast<unsigned char>(b);
    EXPECT_EQ(UpperDos(UpperDos(byte)), UpperDos(byte));
    const std::string one(1, static_cast<char>(byte));
    std::string back;
    ASSERT_TRUE(ToCodePage(ToHostName(one), back));
    EXPECT_EQ(back, one);
  }
  EXPECT_EQ(ToHostName("CAF\x90.ZIP"), "CAF\xC3\x89.ZIP");
  EXPECT_EQ(LowerHostName("CAF\x90.ZIP"), "caf\xC3\xA9.zip");
}

// Names that DOS shows alike: the one whose host name is that name in lower case keeps it,
// else the first in host directory order; the others are not shown, and an entry without a
// DOS name takes none from another.
TEST(DosNames, CollisionsShowTheEntryDosOpens) {
  struct Case {
    std::string label;
    std::vector<std::string> order;  // the host directory order
    std::map<std::string, std::string> shown;
  };
  const Case cases[] = {
      {"case variants, lower case last",
       {"Case.zip", "CASE.ZIP", "case.zip"},
       {{"Case.zip", ""}, {"CASE.ZIP", ""}, {"case.zip", "CASE.ZIP"}}},
      {"no lower case: the first",
       {"Foo.Zip", "FOO.ZIP"},
       {{"Foo.Zip", "FOO.ZIP"}, {"FOO.ZIP", ""}}},
      {"no lower case, the other order",
       {"FOO.ZIP", "Foo.Zip"},
       {{"FOO.ZIP", "FOO.ZIP"}, {"Foo.Zip", ""}}},
      {"a shared alias: the first",
       {"sharedlongprefix_20.zip", "sharedlongprefix_01.zip"},
       {{"sharedlongprefix_20.zip", "SHARE~VA.ZIP"}, {"sharedlongprefix_01.zip", ""}}},
      {"a shared alias and its lower-case host name",
       {"sharedlongprefix_01.zip", "share~va.zip"},
       {{"sharedlongprefix_01.zip", ""}, {"share~va.zip", "SHARE~VA.ZIP"}}},
      {"alike through the code page",
       {"caf\xC3\xA8.zip", "CAFE.ZIP"},  // cafè
       {{"caf\xC3\xA8.zip", "CAFE.ZIP"}, {"CAFE.ZIP", ""}}},
      {"alike through the code page, with the lower case",
       {"caf\xC3\xA8.zip", "CAFE.ZIP", "cafe.zip"},
       {{"caf\xC3\xA8.zip", ""}, {"CAFE.ZIP", ""}, {"cafe.zip", "CAFE.ZIP"}}},
      {"lower case beyond ASCII",
       {"CAF\xC3\x89.ZIP", "caf\xC3\xA9.zip"},  // CAFÉ, café
       {{"CAF\xC3\x89.ZIP", ""}, {"caf\xC3\xA9.zip", "CAF\x90.ZIP"}}},
      {"no DOS name",
       {"\xE9t\xE9.zip", "fl\xC3\xBBte.zip", "flute.zip"},
       {{"\xE9t\xE9.zip", ""}, {"fl\xC3\xBBte.zip", ""}, {"flute.zip", "FLUTE.ZIP"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AliasMap(c.order), c.shown);
  }
}

// Far more long names than two check characters can tell apart (43 * 43): each alias is
// shown once, for the first of its names in host directory order.
TEST(DosNames, ManyLongNamesSharingAPrefixShowEachAliasOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 6000; ++i) names.push_back("longarchive_" + std::to_string(i) + ".zip");
  std::reverse(names.begin(), names.end());
  const std::vector<std::string> shown = ShortNames(names);
  std::map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < names.size(); ++i) first.emplace(OwnShortName(names[i]), i);
  EXPECT_LT(first.size(), names.size());
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string own = OwnShortName(names[i]);
    ASSERT_EQ(own.rfind("LONGA~", 0), 0u) << names[i];
    EXPECT_EQ(shown[i], first.at(own) == i ? own : std::string()) << names[i];
    if (!shown[i].empty()) {
      EXPECT_TRUE(distinct.insert(shown[i]).second);
    }
  }
  EXPECT_EQ(distinct.size(), first.size());
}

// Directories crowded with near-identical names (case variants, short and long, with and
// without extension): whatever the mix and order, every name an entry comes to is shown
// exactly once, a valid upper-case 8.3 name.
TEST(DosNames, CrowdedDirectoriesShowEveryNameOnce) {
  std::mt19937 random(11);
  const std::string letters = "aAbB~._ 1";
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> unique;
    const int count = 1 + static_cast<int>(random() % 60);
    while (static_cast<int>(unique.size()) < count) {
      std::string name;
      const std::size_t length = 1 + random() % 14;
      for (std::size_t i = 0; i < length; ++i) name += letters[random() % letters.size()];
      if (name != "." && name != "..") unique.insert(name);
    }
    std::vector<std::string> names(unique.begin(), unique.end());
    std::shuffle(names.begin(), names.end(), random);
    std::set<std::string> own;
    for (const std::string& name : names) own.insert(OwnShortName(name));
    std::multiset<std::string> shown;
    for (const std::string& name : ShortNames(names)) {
      if (name.empty()) continue;
      ASSERT_TRUE(IsShortName(name) && name.back() != '.') << name;
      ASSERT_EQ(platform::ascii::Upper(name), name);
      shown.insert(name);
    }
    ASSERT_EQ(std::set<std::string>(shown.begin(), shown.end()), own);
    ASSERT_EQ(shown.size(), own.size());
  }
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
