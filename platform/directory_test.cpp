/*
 * Runs the directory functions against real files in a temporary host tree mapped as drives C: and
 * D:. The tests make entries by host name, act on them by DOS path, then read the result back from
 * the host, so a wrong mapping in either direction shows up. Search results follow the host's
 * directory order, so a test with several matches sorts them or takes that order from the host
 * first. Aliases such as OLDAR~60.ZIP are worked out from the host name, so renaming a test file
 * changes the expected alias too. Listings, held names and the current directory carry over from
 * one call to the next, so the order of steps inside a test matters.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos_names_test_table.h"
#include "platform/dos_path.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The extended attribute that carries DOS attributes as text such as "0x22". Linux lets ordinary
// users set attributes in the "user." namespace, but not every file system stores them, which is
// why some tests can skip.
constexpr char kDosAttrib[] = "user.DOSATTRIB";

// A temporary tree as drive C: (and D:); DOSDRIVE_ variables and the working directory
// are put back afterwards.
class DirectoryTest : public ::testing::Test {
 protected:
  // Drives are unset first so that a mapping from the caller's environment cannot leak in:
  // SearchResultCodes and SearchFileOrder both count on E: being absent. The folder "Sub" exists
  // in every test, which is why SUB turns up in listings of the root.
  void SetUp() override {
    environment_.UnsetDrives();
    // Stops before anything is created: with an empty path, top_ / "c" would be a relative path
    // and the tree would land in the working directory.
    ASSERT_FALSE(temp_.Path().empty());
    top_ = temp_.Path();
    fs::create_directories(top_ / "c" / "Sub");
    fs::create_directories(top_ / "d");
    environment_.Set("DOSDRIVE_C", (top_ / "c").string());
    environment_.Set("DOSDRIVE_D", (top_ / "d").string());
  }

  fs::path Host(const std::string& relative) const { return top_ / "c" / relative; }
  // The chmod is needed because the umask trims the mode a new file gets. The stream is a
  // temporary, so the file is written and closed before its mode changes, and a mode of 0444 does
  // not get in the way of the write.
  void Touch(const std::string& relative, mode_t mode = 0664) {
    std::ofstream(Host(relative)) << "x";
    chmod(Host(relative).c_str(), mode);
  }
  // lstat does not follow a symlink, so this is the mode of the entry itself. The mask drops the
  // file type and keeps the permission, set-id and sticky bits.
  mode_t Mode(const std::string& relative) const {
    struct stat info;
    EXPECT_EQ(lstat(Host(relative).c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  // False when this file system takes no user attributes (then the caller skips).
  bool SetDosAttrib(const std::string& relative, std::string_view bytes) {
    // Flags of 0 create the attribute or replace an existing one.
    if (setxattr(Host(relative).c_str(), kDosAttrib, bytes.data(), bytes.size(), 0) == 0) {
      return true;
    }
    // Lack of support is the one failure that may lead to a skip. Another errno fails the test
    // here, so a real error is not mistaken for a file system without attributes.
    EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << "setxattr: " << errno;
    return false;
  }
  // nullopt when the attribute is absent or cannot be read, which includes a value of more than
  // 512 bytes. The string is built from the returned length, so a NUL and any bytes after it stay
  // in the result and a comparison with "0x22" also proves that nothing follows the text.
  std::optional<std::string> DosAttrib(const std::string& relative) const {
    char buffer[512];
    ssize_t length = getxattr(Host(relative).c_str(), kDosAttrib, buffer, sizeof(buffer));
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
  }

  // Members are destroyed in reverse order: the working directory is restored first, then the
  // environment, and temp_ goes last. Keep temp_ declared before the other two, so that the
  // process has left the tree by then.
  testing::TempDir temp_{"directory_test."};
  testing::ScopedEnvironment environment_;
  testing::SavedWorkingDirectory working_directory_;
  fs::path top_;
};

// What one search delivered. names and attributes grow together, so the same index in both means
// the same entry.
struct Found {
  int code = 0;
  std::vector<std::string> names;
  std::vector<std::uint8_t> attributes;
};

// Collects a whole search: the callback returns true to ask for the next entry, where false would
// end the search. Entries stay in the order they were delivered.
Found Find(std::string_view pattern, std::uint8_t mask,
           EntryDetail detail = EntryDetail::kAttributes) {
  Found found;
  found.code = FindEntries(
      pattern, mask,
      [&](const DirEntry& entry) {
        found.names.push_back(entry.name.Str());
        found.attributes.push_back(entry.attributes);
        return true;
      },
      detail);
  return found;
}

// readdir order depends on the file system and is not sorted, so a test that depends on order has
// to ask for it at run time. The folder must exist.
std::vector<std::string> HostOrder(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* handle = opendir(dir.c_str());
  while (const dirent* entry = readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(handle);
  return names;
}

TEST_F(DirectoryTest, WildcardsMatchNameAndExtensionApart) {
  Touch("foo.zip");
  Touch("BAR.ZIP");
  Touch("Old Archive.zip");
  Touch("notes.txt");
  Touch("README");
  // A pattern is compared as an eight-byte name field and a three-byte extension field: "*.ZIP"
  // becomes eight "?" followed by "ZIP".
  Found zips = Find("C:\\*.ZIP", kAttrAnyEntry);
  EXPECT_EQ(zips.code, kOk);
  std::vector<std::string> expected;
  for (const std::string& name : HostOrder(Host(""))) {  // in the host's order
    if (name == "foo.zip") expected.push_back("FOO.ZIP");
    if (name == "BAR.ZIP") expected.push_back("BAR.ZIP");
    // The alias takes the first five name characters, skipping the space: OLDAR. The lower-case
    // "zip" stays out of the checksum, so "Old Archive" is summed to 79765. Modulo 43 * 43 = 1849
    // that leaves 258, which is 6 * 43 + 0, and the check digits are "60".
    if (name == "Old Archive.zip") expected.push_back("OLDAR~60.ZIP");
  }
  EXPECT_EQ(zips.names, expected);

  Found all = Find("c:\\*.*", kAttrAnyEntry);
  EXPECT_EQ(all.code, kOk);
  std::vector<std::string> sorted = all.names;
  std::sort(sorted.begin(), sorted.end());
  // The root of a drive lists no "." and "..".
  EXPECT_EQ(sorted, (std::vector<std::string>{"BAR.ZIP", "FOO.ZIP", "NOTES.TXT", "OLDAR~60.ZIP",
                                              "README", "SUB"}));

  // Without a dot the extension field stays blank, so "*" matches just the names that have no
  // extension, unlike "*.*".
  Found bare = Find("C:\\*", kAttrAnyEntry);
  sorted = bare.names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"README", "SUB"}));
}

// The host path a DOS name leads to, "" when it leads to none.
std::string HostOf(const std::string& dos_name) {
  // Every error collapses to "", so a test that cares which error came back has to call Resolve
  // itself, as HeldNamesOutlastNewcomers does.
  const dos_path::Resolved resolved = dos_path::Resolve(dos_name);
  return resolved.error == kOk ? resolved.host.Str() : std::string();
}

// The first of `candidates` in host directory order.
std::string FirstOf(const fs::path& dir, const std::vector<std::string>& candidates) {
  for (const std::string& name : HostOrder(dir)) {
    if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) return name;
  }
  return std::string();
}

// Every host name a real dosemu2 listed, all in one folder: the search shows each name it
// showed once (but the one with no *.ZIP form that the pattern leaves out), and each name
// leads, in a lookup and a search of that one name, to the host file DOS opened under it:
// the lower-case host name, else the first in host directory order.
TEST_F(DirectoryTest, MeasuredFolderListsAndOpensAsDos) {
  fs::create_directory(Host("field"));
  // The map iterates in key order, so `expected` comes out sorted and free of duplicates, ready to
  // compare with the sorted listing.
  std::map<std::string, std::vector<std::string>> by_name;  // shown name: its host names
  for (const testing::MeasuredName& m : testing::MeasuredNames()) {
    Touch("field/" + m.host);
    by_name[m.shown].push_back(m.host);
  }
  // 0xE9 opens a three-byte UTF-8 sequence, but "t" is no continuation byte, so the name cannot be
  // decoded.
  Touch("field/\xE9t\xE9.zip");  // not UTF-8: no name at all
  Touch("field/\xE9\n.zip");     // nor this, which the check names on one line

  Found all = Find("C:\\FIELD\\*.*", kAttrAnyEntry);
  ASSERT_EQ(all.code, kOk);
  std::vector<std::string> listed;
  for (const std::string& name : all.names) {
    if (name != "." && name != "..") listed.push_back(name);
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const auto& [shown, hosts] : by_name) expected.push_back(shown);
  EXPECT_EQ(listed, expected);

  // The shown names that several host files share. A lower-case host name decides the first two.
  // SHARE~VA.ZIP has no such file, so host order decides. Its two names collide because their last
  // two digits add the same to the checksum: "01" gives (0x30 << 2) ^ (0x31 << 3) = 0x148, and
  // "20" gives (0x32 << 2) ^ (0x30 << 3) = 0x148.
  const std::map<std::string, std::string> opened = {
      {"CASE.ZIP", "case.zip"},
      {"FOO.ZIP", "foo.zip"},
      {"SHARE~VA.ZIP",
       FirstOf(Host("field"), {"sharedlongprefix_01.zip", "sharedlongprefix_20.zip"})},
  };
  for (const auto& [shown, hosts] : by_name) {
    SCOPED_TRACE(shown);
    const auto shared = opened.find(shown);
    const std::string host = shared != opened.end() ? shared->second : hosts.front();
    // Ties `opened` to the measured table: a name belongs there exactly when several host files
    // share it. This is what makes hosts.front() above the sole candidate for the others, and a
    // new collision in the table fails here until it gets an entry.
    ASSERT_EQ(hosts.size() > 1, shared != opened.end());
    EXPECT_EQ(HostOf("C:\\FIELD\\" + shown), Host("field/" + host).string());
    EXPECT_EQ(Find("C:\\FIELD\\" + shown, kAttrAnyEntry).names, std::vector<std::string>{shown});
  }

  // The check names the host files that no name reaches, and the one DOS opens instead.
  std::vector<std::string> hidden;
  // Each hidden entry becomes one line of text, so that sorting and comparing cover the reason,
  // the name and the winner together. A kWildcard entry would add its bare file name, and `want`
  // holds no such line.
  for (const HiddenEntry& entry : HiddenEntries("C:\\FIELD", "*.ZIP")) {
    std::string line = fs::path(entry.host).filename().string();
    if (entry.reason == HiddenReason::kNotUtf8) line += " not UTF-8";
    if (entry.reason == HiddenReason::kTaken) {
      line += " " + entry.name + " " + fs::path(entry.opened).filename().string();
    }
    hidden.push_back(line);
  }
  std::sort(hidden.begin(), hidden.end());
  // Whichever of the two colliding files comes first in host order is opened, and the other one
  // must be reported as hidden.
  const std::string share_twin = opened.at("SHARE~VA.ZIP") == "sharedlongprefix_01.zip"
                                     ? "sharedlongprefix_20.zip"
                                     : "sharedlongprefix_01.zip";
  std::vector<std::string> want = {"CASE.ZIP CASE.ZIP case.zip",
                                   "Case.zip CASE.ZIP case.zip",
                                   "FOO.ZIP FOO.ZIP foo.zip",
                                   "Foo.Zip FOO.ZIP foo.zip",
                                   "\\xE9t\\xE9.zip not UTF-8",
                                   "\\xE9\\x0A.zip not UTF-8",
                                   share_twin + " SHARE~VA.ZIP " + opened.at("SHARE~VA.ZIP")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hidden, want);
}

// What a run lists stays put for the archiver: a newcomer that would take a listed name
// over is not found under it while that name is held, and a held entry that went away is
// not replaced.
TEST_F(DirectoryTest, HeldNamesOutlastNewcomers) {
  // "kelvo archive 1021" sums to 824984. Modulo 1849 that leaves 330, which is 7 * 43 + 29, and
  // digit 29 is "T": hence KELVO~7T. The newcomer below must be spelled exactly like this alias in
  // lower case to compete for the name.
  Touch("kelvo archive 1021.zip");
  Touch("LOWER.ZIP");
  Touch("gone.zip");
  // This search has to come before the newcomers exist: HoldName pins a name to the entry that was
  // listed under it.
  Found listed = Find("C:\\*.ZIP", kAttrAnyEntry);
  std::sort(listed.names.begin(), listed.names.end());
  ASSERT_EQ(listed.names, (std::vector<std::string>{"GONE.ZIP", "KELVO~7T.ZIP", "LOWER.ZIP"}));
  Touch("kelvo~7t.zip");  // the lower-case forms take the names over
  Touch("lower.zip");
  EXPECT_EQ(HostOf("C:\\KELVO~7T.ZIP"), Host("kelvo~7t.zip").string());
  EXPECT_EQ(HostOf("C:\\LOWER.ZIP"), Host("lower.zip").string());

  HoldName("C:\\KELVO~7T.ZIP");
  EXPECT_EQ(HostOf("C:\\KELVO~7T.ZIP"), Host("kelvo archive 1021.zip").string());
  EXPECT_EQ(HostOf("c:\\kelvo~7t.zip"), Host("kelvo archive 1021.zip").string());
  EXPECT_EQ(HostOf("C:\\LOWER.ZIP"), Host("lower.zip").string());  // only the one name
  // One name is held at a time. Holding LOWER.ZIP releases KELVO~7T.ZIP, which goes back to its
  // lower-case newcomer two lines down.
  HoldName("C:\\LOWER.ZIP");
  EXPECT_EQ(HostOf("C:\\LOWER.ZIP"), Host("LOWER.ZIP").string());
  EXPECT_EQ(HostOf("C:\\KELVO~7T.ZIP"), Host("kelvo~7t.zip").string());
  fs::current_path(Host(""));
  // The held name is matched by the place it leads to, not by its spelling: given relative to the
  // current directory here, it still governs the full path looked up next.
  HoldName("kelvo~7t.zip");  // a name in the current directory
  EXPECT_EQ(HostOf("C:\\KELVO~7T.ZIP"), Host("kelvo archive 1021.zip").string());
  HoldName("C:\\GONE.ZIP");
  ASSERT_EQ(unlink(Host("gone.zip").c_str()), 0);
  // Gone.zip also comes to GONE.ZIP, so without the hold it would be found under that name, as it
  // is once the hold ends.
  Touch("Gone.zip");
  EXPECT_EQ(dos_path::Resolve("C:\\GONE.ZIP").error, kFileNotFound);
  HoldName("C:\\NOTLISTED.ZIP");  // nothing listed under it: lets go
  EXPECT_EQ(HostOf("C:\\GONE.ZIP"), Host("Gone.zip").string());
  HoldName("");
  // The hold lives in an environment variable, and an empty name removes the variable instead of
  // leaving it set to nothing.
  EXPECT_EQ(getenv(dos_path::kHeldNameVariable), nullptr);
}

TEST_F(DirectoryTest, SubdirectoryListsDotEntriesFirst) {
  Touch("Sub/a.zip");
  Found all = Find("C:\\SUB\\*.*", kAttrAnyEntry);
  // Not sorted, because the order is what is being tested. With a single file in the folder, host
  // order cannot affect the outcome.
  ASSERT_EQ(all.names, (std::vector<std::string>{".", "..", "A.ZIP"}));
  EXPECT_EQ(all.attributes[0], kAttrDirectory);
  EXPECT_EQ(all.attributes[1], kAttrDirectory);
  EXPECT_EQ(all.attributes[2], kAttrArchive);
  // A mask of 0 leaves directories out, and that includes the two dot entries.
  EXPECT_EQ(Find("C:\\SUB\\*.*", 0).names, std::vector<std::string>{"A.ZIP"});
  // The dot entries have a blank extension field, so "*.ZIP" leaves them out even though the mask
  // admits directories.
  EXPECT_EQ(Find("C:\\SUB\\*.ZIP", kAttrAnyEntry).names, std::vector<std::string>{"A.ZIP"});
}

TEST_F(DirectoryTest, MaskSkipsHiddenSystemAndDirectoriesUnlessAsked) {
  Touch("plain.txt");
  Touch("locked.txt", 0444);  // read-only and archive never keep an entry out
  // A leading dot means hidden. The alias skips the dot, takes HIDDE and gets the fixed extension
  // "___". The checksum covers the whole name, dot included: 4890 modulo 1849 is 1192, which is 27
  // * 43 + 31, giving "RV".
  Touch(".hidden");
  fs::create_directory(Host("subdir"));
  struct Case {
    std::uint8_t mask;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0x00, {"LOCKED.TXT", "PLAIN.TXT"}},
      {kAttrReadOnly | kAttrArchive, {"LOCKED.TXT", "PLAIN.TXT"}},
      {kAttrHidden, {"HIDDE~RV.___", "LOCKED.TXT", "PLAIN.TXT"}},
      {kAttrDirectory, {"LOCKED.TXT", "PLAIN.TXT", "SUB", "SUBDIR"}},
      {kAttrAnyEntry, {"HIDDE~RV.___", "LOCKED.TXT", "PLAIN.TXT", "SUB", "SUBDIR"}},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number: a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(c.mask));
    Found found = Find("C:\\*.*", c.mask);
    EXPECT_EQ(found.code, kOk);
    std::sort(found.names.begin(), found.names.end());
    EXPECT_EQ(found.names, c.names);
  }
}

// Runs each pattern twice, with and without attributes, and requires the same code and names. The
// patterns cover wildcards, exact names in either case, a directory, symlinks, an alias, missing
// entries and a device.
TEST_F(DirectoryTest, ANameOnlySearchFindsWhatTheFullOneFinds) {
  Touch("plain.txt");
  Touch("locked.txt", 0444);
  Touch(".hidden");
  Touch("A long name.text");
  fs::create_directory(Host("subdir"));
  fs::create_symlink("plain.txt", Host("LINK.TXT"));
  // The link's target does not exist, so this entry can be seen in the folder but not followed.
  fs::create_symlink("nowhere", Host("DANGLE.TXT"));
  const bool has_xattrs = SetDosAttrib("plain.txt", "0x6");  // hidden and system
  const char* patterns[] = {"C:\\*.*",          "C:\\*.TXT",    "C:\\PLAIN.TXT",  "C:\\plain.txt",
                            "C:\\SUBDIR",       "C:\\SUB\\*.*", "C:\\LINK.TXT",   "C:\\DANGLE.TXT",
                            "C:\\HIDDE~RV.___", "C:\\NONE.TXT", "C:\\NODIR\\*.*", "C:\\NUL"};
  for (const std::uint8_t mask : {std::uint8_t{0}, kAttrHidden, kAttrAnyEntry}) {
    for (const char* pattern : patterns) {
      SCOPED_TRACE(std::string(pattern) + " mask " + std::to_string(mask));
      const Found full = Find(pattern, mask);
      const Found names = Find(pattern, mask, EntryDetail::kNameOnly);
      EXPECT_EQ(names.code, full.code);
      EXPECT_EQ(names.names, full.names);
      // A mask that keeps some entries out still needs their attributes.
      if (mask != kAttrAnyEntry) {
        EXPECT_EQ(names.attributes, full.attributes);
      }
    }
  }
  if (has_xattrs) {
    // Asking for names only does not lift the mask: the attribute makes PLAIN.TXT hidden and
    // system, so a mask of 0 still keeps it out, even when it is searched for by its exact name.
    EXPECT_EQ(Find("C:\\PLAIN.TXT", 0, EntryDetail::kNameOnly).code, 2);
  }
}

TEST_F(DirectoryTest, DosAttribDecidesHiddenAndSystem) {
  Touch("sys.dat");
  Touch("hid.dat");
  Touch(".shown");
  Touch("junk.dat");
  // The first attempt decides whether the test can run at all. Once it has succeeded, the later
  // ones are asserted.
  if (!SetDosAttrib("sys.dat", "0x4")) GTEST_SKIP() << "no user xattrs on /tmp";
  // Samba's form: the text, a NUL, then a binary record.
  ASSERT_TRUE(SetDosAttrib("hid.dat", std::string_view("0x22\0\x01\x02\x03", 8)));
  ASSERT_TRUE(SetDosAttrib(".shown", "0x20"));  // the attribute outranks the dot
  ASSERT_TRUE(SetDosAttrib("junk.dat", "zz"));  // unreadable: as if there were none
  Touch("long.dat");
  // A record of 404 bytes in total, to show that a long tail after the NUL does not spoil the text
  // in front of it.
  std::string long_record = std::string("0x2") + '\0' + std::string(400, 'r');
  ASSERT_TRUE(SetDosAttrib("long.dat", long_record));

  struct Case {
    std::string name;
    std::uint8_t attributes;
  };
  const Case cases[] = {
      {"C:\\SYS.DAT", kAttrSystem},  {"C:\\HID.DAT", kAttrHidden | kAttrArchive},
      {"C:\\.shown", kAttrArchive},  {"C:\\JUNK.DAT", kAttrArchive},
      {"C:\\LONG.DAT", kAttrHidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that no case expects, so a call that reports success without setting the
    // attributes is caught.
    std::uint8_t attributes = 0xFF;
    EXPECT_EQ(GetAttributes(c.name, attributes), kOk);
    EXPECT_EQ(attributes, c.attributes);
  }
  Found plain = Find("C:\\*.*", 0);
  std::sort(plain.names.begin(), plain.names.end());
  // SYS.DAT, HID.DAT and LONG.DAT are kept out by their attributes. ".shown" stays in because its
  // attribute lacks the hidden bit. Its checksum 2208 modulo 1849 is 359, which is 8 * 43 + 15,
  // giving "8F".
  EXPECT_EQ(plain.names, (std::vector<std::string>{"JUNK.DAT", "SHOWN~8F.___"}));
}

TEST_F(DirectoryTest, SearchResultCodes) {
  Touch("foo.zip");
  Touch("Old Archive.zip");
  struct Case {
    std::string pattern;
    std::uint8_t mask;
    int code;
    std::vector<std::string> names;
  };
  // Three kinds of failure are told apart: a wildcard that matches nothing gives 18, an exact name
  // that is absent or masked out gives kFileNotFound, and a folder that cannot be reached gives
  // kPathNotFound. A file used as a folder and an unmapped drive count as the last kind. NUL is
  // found in any folder that exists, but not in a missing one.
  const Case cases[] = {
      {"C:\\*.XYZ", kAttrAnyEntry, 18, {}},
      {"C:\\NOPE\\*.*", kAttrAnyEntry, kPathNotFound, {}},
      {"C:\\FOO.ZIP\\*.*", kAttrAnyEntry, kPathNotFound, {}},
      {"E:\\*.*", kAttrAnyEntry, kPathNotFound, {}},
      {"C:\\NOPE.TXT", kAttrAnyEntry, kFileNotFound, {}},
      {"C:\\NOPE\\X.TXT", kAttrAnyEntry, kPathNotFound, {}},
      {"", kAttrAnyEntry, kPathNotFound, {}},
      {"C:\\", kAttrAnyEntry, kFileNotFound, {}},
      {"C:\\FOO.ZIP", 0, kOk, {"FOO.ZIP"}},
      {"c:/foo.zip", 0, kOk, {"FOO.ZIP"}},
      {"C:\\Old Archive.zip", 0, kOk, {"OLDAR~60.ZIP"}},
      {"C:\\OLDAR~60.ZIP", 0, kOk, {"OLDAR~60.ZIP"}},
      {"C:\\SUB", 0, kFileNotFound, {}},
      {"C:\\SUB", kAttrAnyEntry, kOk, {"SUB"}},
      {"C:\\SUB\\NUL", 0, kOk, {"NUL"}},
      {"C:\\NOPE\\NUL", 0, kPathNotFound, {}},
      {"C:*.ZIP", 0, kOk, {"FOO.ZIP", "OLDAR~60.ZIP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Found found = Find(c.pattern, c.mask);
    EXPECT_EQ(found.code, c.code);
    std::sort(found.names.begin(), found.names.end());
    EXPECT_EQ(found.names, c.names);
  }
}

TEST_F(DirectoryTest, RelativePatternsAndEarlyStop) {
  Touch("Sub/one.zip");
  Touch("Sub/two.zip");
  fs::current_path(Host("Sub"));
  EXPECT_EQ(Find("*.ZIP", 0).names.size(), 2u);
  // Climbs out of the current folder and back in, so ".." and a lower-level DOS name are both
  // resolved from the host's working directory.
  EXPECT_EQ(Find("..\\SUB\\ONE.ZIP", 0).names, std::vector<std::string>{"ONE.ZIP"});
  int visits = 0;
  // Four entries match here, the two dot entries and two files, but the visitor refuses more after
  // the first. Stopping early still counts as success.
  int code = FindEntries("*.*", kAttrAnyEntry, [&](const DirEntry&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(code, kOk);
  EXPECT_EQ(visits, 1);
}

TEST_F(DirectoryTest, GetAttributesOfEntries) {
  Touch("file.txt");
  Touch("locked.txt", 0444);
  Touch("group.txt", 0420);  // one write bit is enough to be writable
  Touch(".profile");
  struct Case {
    std::string name;
    int code;
    std::uint8_t attributes;
  };
  // The failing rows expect 0xFF, the value set before the call: on an error the attributes are
  // left untouched.
  const Case cases[] = {
      {"C:\\FILE.TXT", kOk, kAttrArchive},
      {"C:\\LOCKED.TXT", kOk, kAttrReadOnly | kAttrArchive},
      {"C:\\GROUP.TXT", kOk, kAttrArchive},
      {"C:\\.PROFILE", kOk, kAttrHidden | kAttrArchive},
      {"C:\\SUB", kOk, kAttrDirectory},
      {"C:\\", kOk, kAttrDirectory},
      {"C:\\NUL", kOk, 0},
      {"C:\\NOPE", kFileNotFound, 0xFF},
      {"C:\\NOPE\\FILE.TXT", kPathNotFound, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t attributes = 0xFF;
    EXPECT_EQ(GetAttributes(c.name, attributes), c.code);
    EXPECT_EQ(attributes, c.attributes);
  }
}

TEST_F(DirectoryTest, ReadOnlyIsTheWriteBits) {
  Touch("file.txt", 0664);
  // Read-only clears the write bits of owner, group and others together, so 0664 becomes 0444.
  EXPECT_EQ(SetAttributes("C:\\FILE.TXT", kAttrReadOnly | kAttrArchive), kOk);
  EXPECT_EQ(Mode("file.txt"), 0444u);
  std::uint8_t attributes = 0;
  EXPECT_EQ(GetAttributes("C:\\FILE.TXT", attributes), kOk);
  EXPECT_EQ(attributes, kAttrReadOnly | kAttrArchive);
  EXPECT_EQ(SetAttributes("C:\\FILE.TXT", kAttrReadOnly), kOk);  // already read-only
  EXPECT_EQ(Mode("file.txt"), 0444u);
  // The earlier group write bit is not remembered: clearing read-only turns 0444 into 0644, not
  // back into 0664.
  EXPECT_EQ(SetAttributes("C:\\FILE.TXT", kAttrArchive), kOk);
  EXPECT_EQ(Mode("file.txt"), 0644u);                           // the owner's write bit back
  EXPECT_EQ(SetAttributes("C:\\FILE.TXT", kAttrArchive), kOk);  // writable stays as it is
  EXPECT_EQ(Mode("file.txt"), 0644u);

  fs::create_directory(Host("dir"));
  chmod(Host("dir").c_str(), 0755);
  // The request succeeds without any effect on the mode, so a caller cannot tell from the code
  // that read-only was ignored.
  EXPECT_EQ(SetAttributes("C:\\DIR", kAttrReadOnly), kOk);
  EXPECT_EQ(Mode("dir"), 0755u);  // directories are never chmod'ed
  EXPECT_EQ(SetAttributes("C:\\DIR", kAttrDirectory), kOk);
  // The directory bit is accepted for a directory, as just above, but cannot turn a file into one.
  EXPECT_EQ(SetAttributes("C:\\FILE.TXT", kAttrDirectory), kAccessDenied);
}

TEST_F(DirectoryTest, SetAttributesRefusals) {
  Touch("target.txt", 0664);
  fs::create_symlink(Host("target.txt"), Host("link.txt"));
  ASSERT_EQ(mkfifo(Host("pipe").c_str(), 0664), 0);
  // mkfifo's mode is trimmed by the umask, so it is set again for the exact comparison at the end.
  chmod(Host("pipe").c_str(), 0664);
  struct Case {
    std::string name;
    std::uint8_t attributes;
    int code;
  };
  const Case cases[] = {
      {"C:\\LINK.TXT", kAttrReadOnly, kAccessDenied},  // never through a symlink
      {"C:\\PIPE", kAttrReadOnly, kAccessDenied},
      {"C:\\NUL", kAttrArchive, kAccessDenied},
      {"C:\\", kAttrHidden, kAccessDenied},  // a drive's root is no entry
      {"C:\\TARGET.TXT", kAttrVolumeLabel, kAccessDenied},
      {"C:\\NOPE.TXT", kAttrArchive, kFileNotFound},
      {"C:\\NOPE\\X.TXT", kAttrArchive, kPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetAttributes(c.name, c.attributes), c.code);
  }
  // A refusal must come before any change: neither the symlink's target nor the pipe may have lost
  // its write bits.
  EXPECT_EQ(Mode("target.txt"), 0664u);
  EXPECT_EQ(Mode("pipe"), 0664u);
}

TEST_F(DirectoryTest, SetAttributesRewritesDosAttrib) {
  Touch("samba.txt");
  // Nine bytes: the text "0x20", a NUL and a four-byte record that the next call has to drop.
  if (!SetDosAttrib("samba.txt", std::string_view("0x20\0blob", 9))) {
    GTEST_SKIP() << "no user xattrs on /tmp";
  }
  EXPECT_EQ(SetAttributes("C:\\SAMBA.TXT", kAttrHidden | kAttrArchive), kOk);
  EXPECT_EQ(DosAttrib("samba.txt"), "0x22");  // no NUL, no record after it
  std::uint8_t attributes = 0;
  EXPECT_EQ(GetAttributes("C:\\SAMBA.TXT", attributes), kOk);
  EXPECT_EQ(attributes, kAttrHidden | kAttrArchive);

  // Without one, it is made only where the name cannot say it.
  Touch("plain.txt");
  EXPECT_EQ(SetAttributes("C:\\PLAIN.TXT", kAttrArchive), kOk);
  // Archive alone is what a plain file reports without an attribute, so there is nothing to store.
  // Adding system below does need one: 0x20 | 0x04 is 0x24.
  EXPECT_EQ(DosAttrib("plain.txt"), std::nullopt);
  EXPECT_EQ(SetAttributes("C:\\PLAIN.TXT", kAttrSystem | kAttrArchive), kOk);
  EXPECT_EQ(DosAttrib("plain.txt"), "0x24");
  Touch(".dotted");
  // The leading dot would make this file hidden, so clearing that bit has to be recorded, and
  // reading it back shows the record winning over the name.
  EXPECT_EQ(SetAttributes("C:\\.DOTTED", kAttrArchive), kOk);
  EXPECT_EQ(GetAttributes("C:\\.DOTTED", attributes), kOk);
  EXPECT_EQ(attributes, kAttrArchive);
}

TEST_F(DirectoryTest, EraseFile) {
  Touch("locked.txt", 0444);
  // The refusal has to come from the DOS attribute: on a POSIX host, unlink depends on write
  // permission for the folder, not for the file, and would let this one go.
  EXPECT_EQ(EraseFile("C:\\LOCKED.TXT"), kAccessDenied);  // also when run as root
  EXPECT_TRUE(fs::exists(Host("locked.txt")));
  EXPECT_EQ(SetAttributes("C:\\LOCKED.TXT", kAttrArchive), kOk);
  EXPECT_EQ(EraseFile("C:\\LOCKED.TXT"), kOk);
  EXPECT_FALSE(fs::exists(Host("locked.txt")));

  // The target is read-only, yet its link can be erased: the read-only test looks at the link and
  // not through it.
  Touch("target.txt", 0444);
  fs::create_symlink(Host("target.txt"), Host("link.txt"));
  EXPECT_EQ(EraseFile("C:\\LINK.TXT"), kOk);  // the link goes, not what it points to
  EXPECT_FALSE(fs::is_symlink(Host("link.txt")));
  EXPECT_TRUE(fs::exists(Host("target.txt")));

  EXPECT_EQ(EraseFile("C:\\SUB"), kAccessDenied);
  EXPECT_TRUE(fs::is_directory(Host("Sub")));
  EXPECT_EQ(EraseFile("C:\\NUL"), kAccessDenied);
  EXPECT_EQ(EraseFile("C:\\NOPE.TXT"), kFileNotFound);
  EXPECT_EQ(EraseFile("C:\\NOPE\\X.TXT"), kPathNotFound);
}

TEST_F(DirectoryTest, PathsAreCutTo79) {
  // 72 letters plus ".txt" is 76 characters, and "C:\" brings the path to exactly 79, the longest
  // that is kept whole.
  std::string host_name = std::string(72, 'a') + ".txt";
  std::string dos = "C:\\" + host_name;
  ASSERT_EQ(dos.size(), kPathMax);
  Touch(host_name);
  // The four extra characters are cut off, so each call below reaches the same file. Uncut, the
  // path would name a file that does not exist.
  std::string longer = dos + "JUNK";
  EXPECT_EQ(Find(longer, 0).code, kOk);
  std::uint8_t attributes = 0;
  EXPECT_EQ(GetAttributes(longer, attributes), kOk);
  EXPECT_EQ(SetAttributes(longer, kAttrReadOnly), kOk);
  EXPECT_EQ(Mode(host_name), 0444u);
  // EraseFile refuses a read-only file, so the write bit has to come back first.
  EXPECT_EQ(SetAttributes(longer, kAttrArchive), kOk);
  EXPECT_EQ(EraseFile(longer), kOk);
  EXPECT_FALSE(fs::exists(Host(host_name)));
}

TEST_F(DirectoryTest, SearchFileOrder) {
  for (const char* dir : {"bin1", "bin2", "bin3", "work"}) fs::create_directory(Host(dir));
  fs::create_directory(Host("bin1/PKZIP.EXE"));  // a directory is never the answer
  Touch("bin2/pkzip.exe");
  Touch("bin3/PKZIP.EXE");
  std::ofstream(top_ / "d" / "pkzip.exe") << "x";
  fs::current_path(Host("work"));
  struct Case {
    std::string list;
    std::string found;
  };
  // Entries are tried from left to right and the result is the entry joined to the name, keeping
  // the caller's spelling. An empty entry between two semicolons is passed over, and so are a
  // missing folder and an unmapped drive. When nothing is found the result is empty.
  const Case cases[] = {
      {"C:\\BIN1;C:\\BIN2;C:\\BIN3", "C:\\BIN2\\PKZIP.EXE"},
      {"C:\\BIN3\\;C:\\BIN2", "C:\\BIN3\\PKZIP.EXE"},  // no second "\" after one
      {"C:\\BIN1;;D:", "D:PKZIP.EXE"},                 // nor after a drive
      {"c:\\bin1;c:\\bin2", "c:\\bin2\\PKZIP.EXE"},    // as built, not as the host spells it
      {"C:\\BIN1;C:\\NOPE;E:\\", ""},
      {"/usr/bin:/bin", ""},  // a host PATH finds nothing
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(SearchFile("PKZIP.EXE", c.list).Str(), c.found);
  }
  // Made after the loop on purpose: in the current directory this file would answer every case
  // above before its list was looked at.
  Touch("work/PKZIP.EXE");  // the name itself comes first
  EXPECT_EQ(SearchFile("PKZIP.EXE", "C:\\BIN2").Str(), "PKZIP.EXE");
  // A name that already carries a path is also tried as it stands first, so the copy in BIN3 wins
  // over the listed BIN2.
  EXPECT_EQ(SearchFile("C:\\BIN3\\PKZIP.EXE", "C:\\BIN2").Str(), "C:\\BIN3\\PKZIP.EXE");
}

}  // namespace
}  // namespace platform
