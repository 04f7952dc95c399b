#include "platform/dos_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/ascii.h"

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

// The names dosemu2 shows for these host names. The first three are worked out by hand:
// "abcdefghi" sums to 0x4C59 = 19545, 19545 % 1849 = 1055 = 24 * 43 + 23, "O" and "N".
// "longname.text" sums to 0x5F339 = 389945, % 1849 = 1655 = 38 * 43 + 21, "!" and "L".
// "longname.txt" is 8.3 already.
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
      {"\x80\x81\x82long name.\xe9t", "\x80\x81\x82LO~K9.\xe9T"},  // high bytes as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(OwnShortName(c.host), c.shown);
    std::vector<std::string> shown = ShortNames({c.host});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.shown);
    EXPECT_TRUE(IsShortName(shown[0]));
  }
}

// Every entry shows once; the one whose host name is the name, else the smallest in byte
// order, keeps it; the others take aliases of their own, whatever the listing order.
TEST(DosNames, CollidingNamesGetDistinctAliases) {
  const std::vector<std::string> names = {"foo.zip", "Foo.Zip", "FOO.ZIP", "bar.zip",
                                          "Bar.zip", ".",       ".."};
  std::map<std::string, std::string> first = AliasMap(names);
  EXPECT_EQ(first["FOO.ZIP"], "FOO.ZIP");
  EXPECT_EQ(first["foo.zip"], ClassicAlias("foo.zip"));  // its classic alias is free
  EXPECT_EQ(first["Foo.Zip"], ClassicAlias("Foo.Zip"));
  EXPECT_EQ(first["Bar.zip"], "BAR.ZIP");  // "B" sorts before "b"
  EXPECT_EQ(first["bar.zip"], ClassicAlias("bar.zip"));
  EXPECT_EQ(first["."], ".");
  EXPECT_EQ(first[".."], "..");
  std::set<std::string> distinct;
  for (const auto& [host, shown] : first) {
    EXPECT_TRUE(IsShortName(shown)) << host;
    EXPECT_TRUE(distinct.insert(shown).second) << shown;
  }
  std::vector<std::string> reordered = names;
  std::reverse(reordered.begin(), reordered.end());
  EXPECT_EQ(AliasMap(reordered), first);
  std::rotate(reordered.begin(), reordered.begin() + 3, reordered.end());
  EXPECT_EQ(AliasMap(reordered), first);
}

// Three long names whose aliases coincide (the checksum is weak: these differ in two
// digits that cancel out), beside a host file of that very name: the file keeps it, the
// others step on from there in byte order of their names.
TEST(DosNames, CoincidingAliasesStepOnInByteOrder) {
  const std::string target = "KELVO~7T.ZIP";
  const std::string a = "kelvo archive 1000.zip";
  const std::string b = "kelvo archive 1021.zip";
  const std::string c = "kelvo archive 1042.zip";
  for (const std::string& name : {a, b, c}) EXPECT_EQ(OwnShortName(name), target) << name;

  std::map<std::string, std::string> shown = AliasMap({c, target, a, b});
  EXPECT_EQ(shown[target], target);
  EXPECT_EQ(shown[a], "KELVO~7U.ZIP");
  EXPECT_EQ(shown[b], "KELVO~7V.ZIP");
  EXPECT_EQ(shown[c], "KELVO~7W.ZIP");

  // Without the 8.3 file the smallest long name keeps the alias.
  shown = AliasMap({b, c, a});
  EXPECT_EQ(shown[a], target);
  EXPECT_EQ(shown[b], "KELVO~7U.ZIP");
  EXPECT_EQ(shown[c], "KELVO~7V.ZIP");

  // A next check value that another entry shows as its own is stepped over.
  shown = AliasMap({a, b, "KELVO~7U.ZIP"});
  EXPECT_EQ(shown[b], "KELVO~7V.ZIP");
}

// Far more long names than two check characters can tell apart (43 * 43) still each get a
// name of their own, the longer forms once the short ones run out.
TEST(DosNames, ManyLongNamesSharingAPrefixStayDistinct) {
  std::vector<std::string> names;
  for (int i = 0; i < 6000; ++i) names.push_back("longarchive_" + std::to_string(i) + ".zip");
  const std::vector<std::string> shown = ShortNames(names);
  std::set<std::string> distinct(shown.begin(), shown.end());
  EXPECT_EQ(distinct.size(), names.size());
  std::size_t longer_check = 0;
  for (const std::string& name : shown) {
    ASSERT_TRUE(IsShortName(name)) << name;
    ASSERT_EQ(name.substr(name.size() - 4), ".ZIP");
    if (name.rfind("LONGA~", 0) != 0) {
      ++longer_check;
      ASSERT_EQ(name.rfind("LONG~", 0), 0u) << name;
    }
  }
  EXPECT_GT(longer_check, 6000u - 1849u);
}

// Directories crowded with near-identical names (case variants, short and long, with and
// without extension): whatever the mix, every entry shows a distinct valid 8.3 name, the
// same whatever order the host lists them in.
TEST(DosNames, CrowdedDirectoriesShowEveryEntryOnce) {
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
    const std::map<std::string, std::string> shown = AliasMap(names);
    std::set<std::string> distinct;
    for (const auto& [host, name] : shown) {
      ASSERT_TRUE(IsShortName(name) && name.back() != '.') << host << " -> " << name;
      ASSERT_EQ(platform::ascii::Upper(name), name);
      ASSERT_TRUE(distinct.insert(name).second) << name << " twice";
    }
    std::shuffle(names.begin(), names.end(), random);
    ASSERT_EQ(AliasMap(names), shown);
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
