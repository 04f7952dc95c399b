#include "zipcomment/zip_comment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zipcomment/move_note.h"
#include "zipcomment/zip_test_support.h"

namespace zipcomment {
namespace {

using testing::Build;
using testing::Built;
using testing::Bytes;
using testing::Layout;
using testing::Put16;
using testing::Put32;
using testing::Put64;

ReadAt ReaderOf(const Bytes& bytes) {
  return [&bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return true;
  };
}

Result Find(const Bytes& bytes, EndRecord& found) {
  return FindEndRecord(bytes.size(), ReaderOf(bytes), found);
}

const Bytes kStub = Bytes("MZ") + Bytes(998, '\x90');
const Bytes kEndSignature("PK\x05\x06", 4);
const Bytes kEmptyEnd = kEndSignature + Bytes(18, '\0');  // no entries, no comment

TEST(FindEndRecord, AcceptsWellFormedArchives) {
  struct Case {
    const char* name;
    Layout layout;
    std::size_t trailing = 0;  // of the bytes after the comment, those that stay
  };
  // The last entry stores an empty end record whose comment length reaches the file's
  // end, and data follows the real end record: the stored one checks out as an empty
  // archive, but lies inside the entries of the real one.
  Bytes stored = kEmptyEnd;
  const Bytes junk = "\x01junk";
  const std::size_t at = Build({.last_data = stored}).bytes.find(kEndSignature);
  Put16(stored, 20,
        static_cast<std::uint16_t>(Build({.last_data = stored}).bytes.size() + junk.size() - at -
                                   22));
  const Case cases[] = {
      {"plain", {}},
      {"with a comment", {.comment = "KELVO banner\r\n"}},
      {"no entries", {.entries = 0}},
      {"ctrl-z padding", {.comment = "abc", .padding = Bytes(100, '\x1A')}},
      {"nul padding", {.comment = "abc", .padding = Bytes(37, '\0')}},
      {"stub, offsets not adjusted", {.stub = kStub}},
      {"stub, offsets adjusted", {.stub = kStub, .adjust_offsets = true}},
      {"zip64", {.zip64 = true, .comment = "x"}},
      {"zip64, stub not adjusted", {.stub = kStub, .zip64 = true}},
      {"zip64, stub adjusted", {.stub = kStub, .adjust_offsets = true, .zip64 = true}},
      {"longest comment, padded",
       {.comment = Bytes(kMaxCommentSize, 'c'), .padding = Bytes(kMaxPaddingSize, '\x1A')}},
      // A signature in the old comment whose record does not check out is not the end.
      {"signature in the comment", {.comment = kEndSignature + Bytes(18, '\x7F') + "tail"}},
      // A ZIP file stored as the last entry: its end record lies inside the entries.
      {"archive stored as the last entry", {.last_data = Build({.comment = "inner"}).bytes}},
      {"end record stored in the last entry, data after the real one",
       {.padding = junk, .last_data = stored},
       junk.size()},
      // The last directory entry's comment ends in "PK\6\7" and a disk number of 1: not a
      // ZIP64 locator, since it leads to no ZIP64 end record.
      {"chance locator signature",
       {.entries = 1,
        .entry_comment =
            Bytes("note PK\x06\x07\x01\0\0\0", 12) + Bytes(8, '\0') + Bytes("\x02\0\0\0", 4)}},
      // Data another program put after the comment stays, padding bytes in it too.
      {"data after the comment", {.comment = "abc", .padding = "trailer\r\n"}, 9},
      {"data after no comment", {.padding = Bytes("\x1A\x1A\0x", 4)}, 4},
      {"data after a zip64 comment", {.zip64 = true, .comment = "x", .padding = "JUNK"}, 4},
      {"comment and data of 65,535 bytes",
       {.comment = Bytes(65000, 'c'), .padding = Bytes(535, 'd')},
       535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = Build(c.layout);
    EndRecord found;
    const Result result = Find(built.bytes, found);
    ASSERT_EQ(result.status, Status::kOk) << Describe(result);
    EXPECT_EQ(found.offset, built.end_record);
    EXPECT_EQ(found.comment_size, c.layout.comment.size());
    EXPECT_EQ(found.padding_size, c.layout.padding.size() - c.trailing);
    EXPECT_EQ(found.trailing_size, c.trailing);
    if (c.trailing > 0) {
      EXPECT_EQ(found.trailing_offset, built.end_record + 22 + c.layout.comment.size());
    }
    EXPECT_FALSE(found.moving);
    EXPECT_EQ(found.prefix_size, c.layout.adjust_offsets ? 0 : c.layout.stub.size());
    EXPECT_EQ(found.entry_count, static_cast<std::uint64_t>(c.layout.entries));
    EXPECT_EQ(found.zip64, c.layout.zip64);
  }
}

TEST(FindEndRecord, RefusesWhereTheEndIsInDoubt) {
  struct Case {
    const char* name;
    Bytes archive;
  };
  // A whole archive as the old comment, its end record ending the file as the outer one's
  // comment does: readers that search backwards take the inner one, others the outer.
  const auto inner_in_comment = [](const Layout& outer, const Layout& inner) {
    Layout with_inner = outer;
    with_inner.comment = Build(inner).bytes;
    return Build(with_inner).bytes;
  };
  const Case cases[] = {
      {"two archives end to end", Build({.entries = 1}).bytes + Build({.entries = 2}).bytes},
      {"an archive as the old comment", inner_in_comment({}, {.entries = 1})},
      {"a zip64 archive as the old comment",
       inner_in_comment({.zip64 = true}, {.zip64 = true, .entries = 1})},
      {"an archive with a comment as the old comment",
       inner_in_comment({.stub = kStub}, {.entries = 1, .comment = "inner banner"})},
      // A record inside the comment counts, whether or not its comment ends the file.
      {"an empty end record ending the comment",
       Build({.comment = "old banner" + kEmptyEnd}).bytes},
      {"an empty end record inside the comment", Build({.comment = kEmptyEnd + "tail"}).bytes},
      {"an archive and data as the old comment",
       Build({.comment = Build({.entries = 1}).bytes + "data"}).bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndRecord found;
    const Result result = Find(c.archive, found);
    EXPECT_EQ(result.status, Status::kAmbiguous) << Describe(result);
    EXPECT_NE(result.detail.find("2 end records"), std::string::npos) << result.detail;
  }
}

// After the comment a stopped write of a longer one leaves its own bytes in their places:
// dropped when that comment is the one being written, kept as data otherwise.
TEST(FindEndRecord, AcceptsTheBytesOfTheCommentBeingWritten) {
  const Bytes comment = "the new banner\r\n";
  struct Case {
    const char* name;
    std::size_t length;  // the length field
    Bytes after;         // behind the first `length` bytes of the comment
    Bytes resumed;       // the comment being written
    bool kept;           // `after` is data that stays
  };
  const Case cases[] = {
      {"the rest of it", 4, comment.substr(4), comment, false},
      {"the rest of it, padded", 4, comment.substr(4) + Bytes(30, '\0'), comment, false},
      {"part of it among zeros", 4, Bytes(3, '\0') + comment.substr(7), comment, false},
      {"nothing being written", 4, comment.substr(4), "", true},
      {"another comment", 4, comment.substr(4), "the old banner\r\n", true},
      {"past the comment's end", comment.size(), "x", comment, true},
      // Zeros and a CR could be a move's data, its hole and the first byte of its note; but
      // data of zeros alone would have been padding, never moved.
      {"zeros and a CR", 0, Bytes(11, '\0') + "\r", Bytes(3, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built built = Build({.comment = comment.substr(0, c.length)});
    built.bytes += c.after;
    const auto* resumed = reinterpret_cast<const std::uint8_t*>(c.resumed.data());
    EndRecord found;
    const Result result = FindEndRecord(built.bytes.size(), ReaderOf(built.bytes), found,
                                        {resumed, c.resumed.size()});
    ASSERT_EQ(result.status, Status::kOk) << Describe(result);
    EXPECT_EQ(found.trailing_size, c.kept ? c.after.size() : 0);
    EXPECT_EQ(found.padding_size, c.kept ? 0 : c.after.size());
  }
}

// A "KELVO: moving" note at the end of data after the comment counts only where this
// archive's own move left it: its lengths this end record's, its copy past the data's old
// and new places. Any other is data, kept whole behind the new comment.
TEST(ReplaceComment, KeepsANoteThatNoMoveOfThisArchiveLeft) {
  // The length field of an archive of Build({.comment = "old"}) and data after it.
  const std::uint64_t base = Build({.comment = "old"}).end_record + 20;
  const auto note = [](const Bytes& data, std::uint16_t from, std::uint16_t to, std::uint64_t at) {
    const std::vector<std::uint8_t> bytes =
        MoveNote({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, from, to, at);
    return Bytes(bytes.begin(), bytes.end());
  };
  const Bytes data = "0123456789";
  const Bytes other(125, 'j');
  const Bytes old_note =
      "\r\nKELVO: moving 0000000A bytes, CRC-32 " + std::string("00000000") + "\r\n";
  struct Case {
    const char* name;
    Bytes after;  // behind the old comment "old"
  };
  const Case cases[] = {
      {"another archive's lengths", other + data + note(data, 700, 900, base)},
      {"another archive's place", other + data + note(data, 3, 20, base + 1)},
      {"this comment's length, the copy right behind it", data + note(data, 3, 3, base)},
      {"the note of an older program", other + data + old_note},
      {"a note that does not hold its copy",
       data + Bytes(20, 'x') + note("9876543210", 3, 3, base)},
  };
  const testing::TempDir dir("kelvo-zip-");
  const std::string path = dir.Path() + "/t.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = Build({.comment = "old", .padding = c.after});
    EndRecord found;
    ASSERT_EQ(Find(built.bytes, found).status, Status::kOk);
    EXPECT_FALSE(found.moving);
    EXPECT_EQ(found.trailing_size, c.after.size());
    testing::WriteFile(path, built.bytes);
    const Bytes banner = "the new banner\r\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(banner.data());
    ASSERT_EQ(ReplaceComment(path, {bytes, banner.size()}, false).status, Status::kOk);
    EXPECT_TRUE(testing::FileBytes(path).ends_with(banner + c.after));
  }
}

TEST(FindEndRecord, RefusesDamagedArchives) {
  struct Case {
    const char* name;
    Layout layout;
    std::function<void(Built&)> fault;
    Status status;
    const char* detail;  // part of the detail
  };
  const Layout plain = {.comment = "old"};
  const Layout zip64 = {.zip64 = true};
  const auto end = [](const Built& b) { return b.end_record; };
  const Case cases[] = {
      {"too short for an end record", plain, [](Built& b) { b.bytes.resize(10); }, Status::kNotZip,
       ""},
      {"no signature", plain, [&](Built& b) { b.bytes[end(b)] = 'X'; }, Status::kNotZip, ""},
      {"end record cut short",
       {},
       [](Built& b) { b.bytes.resize(b.bytes.size() - 5); },
       Status::kDamaged,
       "cut short"},
      {"comment length beyond the file", plain, [&](Built& b) { Put16(b.bytes, end(b) + 20, 40); },
       Status::kDamaged, "comment length 40 but 3 bytes follow"},
      {"an end record signature after the comment", plain,
       [](Built& b) { b.bytes += "data PK\x05\x06 data"; }, Status::kDamaged,
       "end record signature in the 14 bytes after the comment"},
      {"comment and data over 65,535 bytes", plain, [](Built& b) { b.bytes += Bytes(65533, 'd'); },
       Status::kDamaged, "65533 bytes after the comment"},
      {"central directory offset outside the file", plain,
       [&](Built& b) { Put32(b.bytes, end(b) + 16, 0x7FFFFFF0); }, Status::kDamaged,
       "does not end before the end record"},
      {"central directory size too large", plain,
       [&](Built& b) { Put32(b.bytes, end(b) + 12, static_cast<std::uint32_t>(end(b) + 1)); },
       Status::kDamaged, "does not end before the end record"},
      {"central directory size one short", plain,
       [&](Built& b) {
         Put32(b.bytes, end(b) + 12, static_cast<std::uint32_t>(end(b) - b.cd_start - 1));
       },
       Status::kDamaged, "no central directory before the end record"},
      {"more entries than the directory holds", plain,
       [&](Built& b) {
         Put16(b.bytes, end(b) + 8, 200);
         Put16(b.bytes, end(b) + 10, 200);
       },
       Status::kDamaged, "too small for 200 entries"},
      {"disk number", plain, [&](Built& b) { Put16(b.bytes, end(b) + 4, 1); }, Status::kSpanned,
       ""},
      {"entries on another disk", plain, [&](Built& b) { Put16(b.bytes, end(b) + 6, 1); },
       Status::kSpanned, ""},
      // One disk, and counts that do not agree: no spanned archive, a damaged one.
      {"entry counts that disagree", plain, [&](Built& b) { Put16(b.bytes, end(b) + 8, 1); },
       Status::kDamaged, "entry counts disagree (1 on this disk, 2 in all, on an archive of one"},
      {"zip64 entry counts that disagree", zip64,
       [](Built& b) { Put64(b.bytes, b.zip64_record + 24, 1); }, Status::kDamaged,
       "entry counts disagree (1 on this disk, 2 in all"},
      {"zip64 over three disks", zip64, [](Built& b) { Put32(b.bytes, b.locator + 16, 3); },
       Status::kSpanned, ""},
      {"zip64 record not where the locator points", zip64,
       [](Built& b) { b.bytes[b.zip64_record] = 'X'; }, Status::kDamaged, "ZIP64 end record"},
      {"zip64 directory offset wrong", zip64,
       [](Built& b) { Put64(b.bytes, b.zip64_record + 48, 1); }, Status::kDamaged,
       "disagree on the data in front"},
      {"zip64 directory size beyond the file", zip64,
       [](Built& b) { Put64(b.bytes, b.zip64_record + 40, 1ULL << 40); }, Status::kDamaged,
       "does not end before the end record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built built = Build(c.layout);
    c.fault(built);
    EndRecord found;
    const Result result = Find(built.bytes, found);
    EXPECT_EQ(result.status, c.status) << Describe(result);
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
  }
}

// Archives larger than the last 16 KiB, whose end those may or may not settle: the result
// is the one the whole window gives, and the rest of the window is read only where it must be.
TEST(FindEndRecord, TheLastKiBDecideOnlyWhatTheWholeWindowWould) {
  const Bytes big(100 * 1024, 'd');
  const Bytes inner = Build({.entries = 1}).bytes;
  const std::size_t window = kEndRecordSize + kMaxCommentSize + kMaxPaddingSize;
  const std::size_t last_kib = 16 * 1024;
  struct Case {
    const char* name;
    Layout layout;
    Status status;
    std::size_t most_read;  // at most the whole file
  };
  const Case cases[] = {
      {"a banner", {.comment = "banner", .last_data = big}, Status::kOk, last_kib},
      {"a ZIP file stored last, near the end", {.last_data = big + inner}, Status::kOk, last_kib},
      {"a comment longer than the last KiB",
       {.comment = Bytes(40000, 'c'), .last_data = big},
       Status::kOk,
       window},
      // A central directory that starts before the last KiB.
      {"many entries", {.entries = 400, .last_data = big}, Status::kOk, window},
      {"a self-extractor of many entries", {.stub = kStub, .entries = 500}, Status::kOk, window},
      // The inner record is all the last KiB show, but the outer one lies before them.
      {"an archive ending a long old comment",
       {.comment = Bytes(30000, 'c') + inner, .last_data = big},
       Status::kAmbiguous,
       window},
      // The stub holds an archive of its own, in the window but before the last KiB.
      {"an archive in a self-extractor's stub",
       {.stub = inner + Bytes(20000, '\x90')},
       Status::kAmbiguous,
       window},
      {"an archive in a stub, before entries that reach past the last KiB",
       {.stub = inner + Bytes(1000, '\x90'), .last_data = Bytes(20000, 'd')},
       Status::kAmbiguous,
       window},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = Build(c.layout);
    std::uint64_t bytes_read = 0;
    const ReadAt counting = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
      bytes_read += out.size();
      return ReaderOf(built.bytes)(offset, out);
    };
    EndRecord found;
    const Result result = FindEndRecord(built.bytes.size(), counting, found);
    ASSERT_EQ(result.status, c.status) << Describe(result);
    if (c.status == Status::kOk) {
      EXPECT_EQ(found.offset, built.end_record);
      EXPECT_EQ(found.comment_size, c.layout.comment.size());
      EXPECT_EQ(found.entry_count, static_cast<std::uint64_t>(c.layout.entries));
    } else {
      EXPECT_NE(result.detail.find("2 end records"), std::string::npos) << result.detail;
    }
    EXPECT_LE(bytes_read, std::min(c.most_read, built.bytes.size()));
  }
}

TEST(FindEndRecord, ReadsOnlyTheTailOfAHugeArchive) {
  // A 4 GiB stub that the offsets do not count, then the archive: the file is never read
  // there, so it need not exist.
  const Built built = Build({.comment = "banner"});
  const std::uint64_t stub_size = 4ULL << 30;
  std::uint64_t bytes_read = 0;
  const ReadAt read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    bytes_read += out.size();
    if (offset + out.size() > stub_size + built.bytes.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint64_t at = offset + i;
      out[i] = at < stub_size ? 0 : static_cast<std::uint8_t>(built.bytes[at - stub_size]);
    }
    return true;
  };
  EndRecord found;
  const Result result = FindEndRecord(stub_size + built.bytes.size(), read_at, found);
  ASSERT_EQ(result.status, Status::kOk) << Describe(result);
  EXPECT_EQ(found.prefix_size, stub_size);
  EXPECT_LE(bytes_read, kEndRecordSize + kMaxCommentSize + kMaxPaddingSize + 100);
}

TEST(FindEndRecord, ReportsAFailedRead) {
  const Built built = Build({});
  const ReadAt failing = [](std::uint64_t, std::span<std::uint8_t>) { return false; };
  EndRecord found;
  EXPECT_EQ(FindEndRecord(built.bytes.size(), failing, found).status, Status::kReadFailed);
}

TEST(CheckComment, RefusesWhatReadersWouldMisread) {
  struct Case {
    const char* name;
    Bytes comment;
    Status status;
  };
  const Case cases[] = {
      {"empty", "", Status::kOk},
      {"longest", Bytes(kMaxCommentSize, 'x'), Status::kOk},
      {"one byte too long", Bytes(kMaxCommentSize + 1, 'x'), Status::kCommentTooLong},
      {"signature inside", "banner " + kEndSignature + " end", Status::kCommentHasSignature},
      {"signature at the end", "banner " + kEndSignature, Status::kCommentHasSignature},
      {"part of the signature", "banner PK\x05", Status::kOk},
      // The length field before the comment completes the signature: 0x4B50 is "PK".
      {"signature from the length field", Bytes("\x05\x06", 2) + Bytes(0x4B50 - 2, 'x'),
       Status::kCommentHasSignature},
      {"signature from the length field's high byte",
       Bytes("K\x05\x06", 3) + Bytes(0x5000 - 3, 'x'), Status::kCommentHasSignature},
      {"same bytes, other length", Bytes("\x05\x06", 2) + Bytes(100, 'x'), Status::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.comment.data());
    EXPECT_EQ(CheckComment({data, c.comment.size()}).status, c.status);
  }
}

// An empty archive whose end record stands at 0x054B5000 (a sparse file): its directory
// offset field reads 00 50 4B 05, so a comment of 6 bytes, whose length field begins with
// 06, would put "PK\5\6" in the end record for readers to take as the archive's end.
TEST(ReplaceComment, RefusesASignatureStartingInTheDirectoryOffset) {
  const testing::TempDir dir("kelvo-zip-");
  const std::string path = dir.Path() + "/sparse.zip";
  constexpr std::uint32_t kOffset = 0x054B5000;
  Bytes record = kEndSignature + Bytes(8, '\0');  // disks and entry counts: none
  record += Bytes(4, '\0');                       // directory size
  for (int shift = 0; shift < 32; shift += 8) record += static_cast<char>(kOffset >> shift);
  record += Bytes(2, '\0');  // no comment
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(kOffset);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  const auto comment = [](const Bytes& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const Bytes six = "banner";
  EXPECT_EQ(ReplaceComment(path, comment(six), false).status, Status::kCommentHasSignature);
  // Another length is harmless there.
  const Bytes seven = "banner!";
  EXPECT_EQ(ReplaceComment(path, comment(seven), false).status, Status::kOk);
}

// Where a sector is written and the next one not yet, the old bytes before the boundary
// and the new ones after it meet. Readers would take a "PK\5\6" spelled there for the
// archive's end.
TEST(ReplaceComment, RefusesAWriteThatCouldSpellTheSignature) {
  const testing::TempDir dir("kelvo-zip-");
  const std::string path = dir.Path() + "/t.zip";
  const std::size_t comment_start = Build({}).bytes.size();
  // The comment position of the second sector boundary after the comment's start.
  const std::size_t boundary = (comment_start / 512 + 2) * 512 - comment_start;
  // Data after the comment with "\6PK\5" just before the boundary: moved on by 4 bytes,
  // it spells the signature there; moved on by 5, nothing.
  Bytes data(2000, 'x');
  data.replace(boundary - 4, 4, "\x06PK\x05");
  // An old comment with "PK\5" (CP437 club) before the boundary, a new one of the same
  // length with "\6" (spade) after it.
  Bytes old_comment(1500, 'o');
  old_comment.replace(boundary - 3, 3, "PK\x05");
  Bytes spade(1500, 'n');
  spade[boundary] = '\x06';
  struct Case {
    const char* name;
    Layout layout;
    Bytes comment;
    Status status;
  };
  const Case cases[] = {
      {"data moved by 4", {.padding = data}, "abcd", Status::kMaySpellSignature},
      {"data moved by 5", {.padding = data}, "abcde", Status::kOk},
      {"club before the boundary, spade after",
       {.comment = old_comment},
       spade,
       Status::kMaySpellSignature},
      {"club before the boundary, no spade",
       {.comment = old_comment},
       Bytes(1500, 'n'),
       Status::kOk},
      // Data moved on by 3, its write stopped inside: the new "P" meets the old "K\5\6".
      {"data moved by 3, a write stopped inside",
       {.comment = "old", .padding = "data P123K\x05\x06 end"},
       "abcdef",
       Status::kMaySpellSignature},
      {"data moved by 3, nothing to meet",
       {.comment = "old", .padding = "data P12K\x05\x06 end"},
       "abcdef",
       Status::kOk},
      // An old "P" right before what is written, and new bytes that follow it.
      {"an old P before a write of K\\5\\6",
       {.comment = Bytes("aPZ\x05\x06", 5) + Bytes(18, '\0')},
       "aPK" + Bytes(20, 'n'),
       Status::kMaySpellSignature},
      {"the old length's high byte P before a new comment's K\\5\\6",
       {.comment = Bytes(0x5000, 'o'), .padding = "data"},
       Bytes("K\x05\x06", 3) + Bytes(18, '\0'),
       Status::kMaySpellSignature},
      // The old length "PK" and a comment starting \5\6: a signature that counts for nothing,
      // until the new comment's first bytes give it fields that check out.
      {"an old signature whose fields are written",
       {.comment = Bytes("\x05\x06", 2) + Bytes(0x4B50 - 2, '\x01')},
       Bytes("\x05\x06", 2) + Bytes(18, '\0') + Bytes(0x4B50, 'n'),
       Status::kMaySpellSignature},
      // A record the file's end cuts short: a longer file would make it whole, a second end.
      {"a signature near the end, a longer comment",
       {.comment = "old " + Bytes("PK\x05\x06", 4) + Bytes(10, '\0')},
       Bytes(40, 'n'),
       Status::kMayCompleteRecord},
      {"a signature near the end, a shorter comment",
       {.comment = Bytes(30, 'o') + Bytes("PK\x05\x06", 4) + Bytes(10, '\0')},
       "new",
       Status::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes archive = Build(c.layout).bytes;
    testing::WriteFile(path, archive);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.comment.data());
    const Result result = ReplaceComment(path, {bytes, c.comment.size()}, false);
    EXPECT_EQ(result.status, c.status) << Describe(result);
    Bytes expected = archive;
    if (c.status == Status::kOk) {
      expected.resize(comment_start - 2);
      expected += Bytes(1, static_cast<char>(c.comment.size() & 0xFF)) +
                  Bytes(1, static_cast<char>(c.comment.size() >> 8)) + c.comment + c.layout.padding;
    }
    EXPECT_EQ(testing::FileBytes(path), expected);
  }
}

}  // namespace
}  // namespace zipcomment
