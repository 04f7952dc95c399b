#include "zipcomment/zip_comment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/sharing.h"
#include "platform/trust.h"

namespace zipcomment {
namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;       // "PK\5\6"
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;  // "PK\6\6"
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;    // "PK\6\7"
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;   // "PK\1\2"
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;   // without extensible data
constexpr std::size_t kZip64EndRecordHead = 12;   // signature and size field, not in the size
constexpr std::size_t kCentralHeaderSize = 46;    // without name, extra field and comment
constexpr std::uint16_t kDiskUnknown16 = 0xFFFF;  // "see the ZIP64 end record"
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFF;  // "see the ZIP64 extra field"
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::size_t kSectorSize = 512;        // the smallest piece a disk writes whole
constexpr std::size_t kWindowSize = 64 * 1024;  // of the central directory, read at once

constexpr std::uint8_t kCtrlZ = 0x1A;

// The one reader of the byte formats: bounded, little-endian, with a sticky ok flag, so a
// record's fields are all read and `ok` is checked once.
struct LeReader {
  std::span<const std::uint8_t> data;
  std::size_t position = 0;
  bool ok = true;
};

const std::uint8_t* Take(LeReader& reader, std::size_t size) {
  if (!reader.ok || size > reader.data.size() - reader.position) {
    reader.ok = false;
    return nullptr;
  }
  const std::uint8_t* bytes = reader.data.data() + reader.position;
  reader.position += size;
  return bytes;
}

std::uint16_t Read16(LeReader& reader) {
  const std::uint8_t* d = Take(reader, 2);
  return d == nullptr ? 0 : static_cast<std::uint16_t>(d[0] | d[1] << 8);
}

std::uint32_t Read32(LeReader& reader) {
  const std::uint8_t* d = Take(reader, 4);
  if (d == nullptr) return 0;
  return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16 |
         std::uint32_t{d[3]} << 24;
}

std::uint64_t Read64(LeReader& reader) {
  const std::uint64_t low = Read32(reader);
  return low | std::uint64_t{Read32(reader)} << 32;
}

bool HasSignature(std::span<const std::uint8_t> bytes, std::uint32_t signature) {
  LeReader reader{bytes};
  return Read32(reader) == signature && reader.ok;
}

Result Fail(Status status, std::string detail = {}, int system_error = 0) {
  return Result{status, system_error, std::move(detail)};
}

// errno is read before anything else can change it.
Result FailErrno(Status status, const char* detail) {
  const int error = errno;
  return Fail(status, detail, error);
}

Result Damaged(std::string detail) { return Fail(Status::kDamaged, std::move(detail)); }

// The file as far as the end records need it: its tail, read once, and the rest read on
// demand through a window, so a central directory inside the tail costs no read at all.
class Source {
 public:
  Source(std::span<const std::uint8_t> tail, std::uint64_t tail_start, const ReadAt& read_at)
      : tail_(tail), tail_start_(tail_start), read_at_(read_at) {}

  /// `size` bytes at `offset`, valid until the next call; nullptr when they cannot be read.
  const std::uint8_t* Get(std::uint64_t offset, std::size_t size) {
    if (offset >= tail_start_ && size <= tail_.size() &&
        offset - tail_start_ <= tail_.size() - size) {
      return tail_.data() + (offset - tail_start_);
    }
    if (offset < window_start_ || size > window_.size() ||
        offset - window_start_ > window_.size() - size) {
      // Up to the tail, which holds the rest: a window never reads past it.
      const std::uint64_t end = std::max(tail_start_, offset + size);
      window_.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(size, kWindowSize), end - offset)));
      window_start_ = offset;
      if (!read_at_(offset, window_)) {
        window_.clear();
        return nullptr;
      }
    }
    return window_.data() + (offset - window_start_);
  }

 private:
  std::span<const std::uint8_t> tail_;
  std::uint64_t tail_start_;
  const ReadAt& read_at_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
};

// What a candidate end record claims, once its central directory checks out.
struct Checked {
  EndRecord record;
  std::uint64_t span_start = 0;  // its first entry's local header, or its directory
};

// The local header offset of a central directory entry whose 32-bit field says "see the
// ZIP64 extra field": there it follows the sizes that also say so.
std::optional<std::uint64_t> Zip64LocalOffset(LeReader header,
                                              std::span<const std::uint8_t> extra) {
  header.position = 20;
  const bool compressed_there = Read32(header) == kUnknown32;
  const bool uncompressed_there = Read32(header) == kUnknown32;
  LeReader reader{extra};
  while (reader.ok && reader.position + 4 <= extra.size()) {
    const std::uint16_t tag = Read16(reader);
    const std::uint16_t size = Read16(reader);
    LeReader field{extra.subspan(reader.position,
                                 std::min<std::size_t>(size, extra.size() - reader.position))};
    Take(reader, size);
    if (tag != kZip64ExtraTag) continue;
    if (uncompressed_there) Read64(field);
    if (compressed_there) Read64(field);
    const std::uint64_t offset = Read64(field);
    if (field.ok) return offset;
    return std::nullopt;
  }
  return std::nullopt;
}

// The central directory of `entry_count` entries and `cd_size` bytes, which the archive's
// offsets place at `cd_offset`, must end at file position `cd_end`, each entry starting
// with its signature and the last one ending right there. Data in front that the offsets
// do not count (a self-extractor stub never adjusted) shifts them all alike.
Result CheckCentralDirectory(std::uint64_t cd_end, std::uint64_t cd_offset, std::uint64_t cd_size,
                             std::uint64_t entry_count, Source& source, Checked& checked) {
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) {
    return Damaged("central directory (offset " + std::to_string(cd_offset) + ", " +
                   std::to_string(cd_size) + " bytes) does not end before the end record");
  }
  const std::uint64_t cd_start = cd_end - cd_size;
  const std::uint64_t prefix = cd_start - cd_offset;
  std::uint64_t first_local = cd_offset;
  if (entry_count == 0) {
    if (cd_size != 0) return Damaged("central directory of no entries is not empty");
  } else if (cd_size / kCentralHeaderSize < entry_count) {
    return Damaged("central directory too small for " + std::to_string(entry_count) + " entries");
  }
  std::uint64_t position = cd_start;
  for (std::uint64_t entry = 0; entry < entry_count; ++entry) {
    if (cd_end - position < kCentralHeaderSize) {
      return Damaged("central directory entry " + std::to_string(entry + 1) + " cut short");
    }
    const std::uint8_t* bytes = source.Get(position, kCentralHeaderSize);
    if (bytes == nullptr) return Fail(Status::kReadFailed, "central directory");
    LeReader header{{bytes, kCentralHeaderSize}};
    const std::uint32_t signature = Read32(header);
    header.position = 28;
    const std::uint16_t name_size = Read16(header);
    const std::uint16_t extra_size = Read16(header);
    const std::uint16_t comment_size = Read16(header);
    header.position = 42;
    std::optional<std::uint64_t> local = Read32(header);
    if (signature != kCentralHeaderSignature) {
      return Damaged(entry == 0 ? "no central directory before the end record"
                                : "central directory entry " + std::to_string(entry + 1) +
                                      " has no signature");
    }
    const std::uint64_t size = kCentralHeaderSize + name_size + extra_size + comment_size;
    if (size > cd_end - position) {
      return Damaged("central directory entry " + std::to_string(entry + 1) +
                     " runs past the end record");
    }
    if (*local == kUnknown32 && extra_size > 0) {
      // Copied: the header's bytes may move when the window does.
      std::array<std::uint8_t, kCentralHeaderSize> head = {};
      std::copy_n(bytes, head.size(), head.begin());
      const std::uint8_t* extra = source.Get(position + kCentralHeaderSize + name_size, extra_size);
      if (extra == nullptr) return Fail(Status::kReadFailed, "central directory");
      local = Zip64LocalOffset(LeReader{head}, {extra, extra_size});
    }
    if (local && *local < first_local) first_local = *local;
    position += size;
  }
  if (position != cd_end) {
    return Damaged("central directory of " + std::to_string(entry_count) +
                   " entries ends before the end record");
  }
  checked.record.prefix_size = prefix;
  checked.record.entry_count = entry_count;
  checked.span_start = prefix + first_local;
  return {};
}

// The ZIP64 end record lies right before its locator. Where it starts, the locator says,
// unless data in front shifted it; then it is where a record without extensible data
// (the only kind writers make) would start.
Result CheckZip64(std::uint64_t locator_position, const std::uint8_t* locator_bytes, Source& source,
                  Checked& checked) {
  LeReader reader{{locator_bytes, kZip64LocatorSize}};
  Read32(reader);
  Read32(reader);  // the record's disk: the caller has seen it is this one
  const std::uint64_t record_offset = Read64(reader);

  std::optional<std::uint64_t> record_position;
  std::array<std::uint8_t, kZip64EndRecordSize> record = {};
  for (std::uint64_t position : {record_offset, locator_position - kZip64EndRecordSize}) {
    if (locator_position < kZip64EndRecordSize ||
        position > locator_position - kZip64EndRecordSize) {
      continue;
    }
    const std::uint8_t* bytes = source.Get(position, kZip64EndRecordSize);
    if (bytes == nullptr) return Fail(Status::kReadFailed, "ZIP64 end record");
    std::copy_n(bytes, record.size(), record.begin());
    LeReader head{record};
    const std::uint32_t signature = Read32(head);
    const std::uint64_t size_after_head = Read64(head);
    if (signature == kZip64EndRecordSignature &&
        size_after_head == locator_position - position - kZip64EndRecordHead) {
      record_position = position;
      break;
    }
  }
  if (!record_position) return Damaged("ZIP64 end record not found where its locator points");

  reader = LeReader{record};
  reader.position = kZip64EndRecordHead;
  Read16(reader);  // version made by
  Read16(reader);  // version needed
  const std::uint32_t disk = Read32(reader);
  const std::uint32_t cd_disk = Read32(reader);
  const std::uint64_t disk_entries = Read64(reader);
  const std::uint64_t entries = Read64(reader);
  const std::uint64_t cd_size = Read64(reader);
  const std::uint64_t cd_offset = Read64(reader);
  if (disk != 0 || cd_disk != 0 || disk_entries != entries) return Fail(Status::kSpanned);

  Result result =
      CheckCentralDirectory(*record_position, cd_offset, cd_size, entries, source, checked);
  if (result.status != Status::kOk) return result;
  // The locator's offset must be shifted by the same data in front as the directory's.
  if (record_offset > *record_position ||
      *record_position - record_offset != checked.record.prefix_size) {
    return Damaged("ZIP64 locator and central directory disagree on the data in front");
  }
  checked.record.zip64 = true;
  return {};
}

// Checks the candidate end record whose signature is at file position `position`: kOk
// when its central directory checks out, whatever follows its comment.
Result CheckCandidate(std::uint64_t position, std::uint64_t file_size, Source& source,
                      Checked& checked) {
  if (file_size - position < kEndRecordSize) return Damaged("end record cut short");
  const std::uint8_t* bytes = source.Get(position, kEndRecordSize);
  if (bytes == nullptr) return Fail(Status::kReadFailed, "end record");
  LeReader reader{{bytes, kEndRecordSize}};
  Read32(reader);
  const std::uint16_t disk = Read16(reader);
  const std::uint16_t cd_disk = Read16(reader);
  const std::uint16_t disk_entries = Read16(reader);
  const std::uint16_t entries = Read16(reader);
  const std::uint32_t cd_size = Read32(reader);
  const std::uint32_t cd_offset = Read32(reader);
  const std::uint16_t comment_size = Read16(reader);

  checked = Checked{};
  checked.record.offset = position;
  checked.record.comment_size = comment_size;

  const auto check_classic = [&]() {
    if (disk != 0 || cd_disk != 0 || disk_entries != entries) return Fail(Status::kSpanned);
    return CheckCentralDirectory(position, cd_offset, cd_size, entries, source, checked);
  };
  if (position < kZip64LocatorSize) return check_classic();
  const std::uint64_t locator_position = position - kZip64LocatorSize;
  const std::uint8_t* locator = source.Get(locator_position, kZip64LocatorSize);
  if (locator == nullptr) return Fail(Status::kReadFailed, "end records");
  std::array<std::uint8_t, kZip64LocatorSize> locator_bytes = {};
  std::copy_n(locator, locator_bytes.size(), locator_bytes.begin());
  if (!HasSignature(locator_bytes, kZip64LocatorSignature)) return check_classic();

  // The last bytes of a central directory may spell the locator's signature by chance: a
  // locator counts only when it leads to a ZIP64 end record that checks out. Otherwise the
  // classic record decides.
  LeReader fields{locator_bytes};
  Read32(fields);
  const std::uint32_t record_disk = Read32(fields);
  Read64(fields);
  const std::uint32_t disk_count = Read32(fields);
  Result zip64 = Fail(Status::kSpanned);
  if (record_disk == 0 && disk_count <= 1) {
    zip64 = CheckZip64(locator_position, locator_bytes.data(), source, checked);
    if (zip64.status == Status::kReadFailed) return zip64;
    if (zip64.status == Status::kOk) {
      if ((disk != 0 && disk != kDiskUnknown16) || (cd_disk != 0 && cd_disk != kDiskUnknown16)) {
        return Fail(Status::kSpanned);
      }
      return zip64;
    }
  }
  Result classic = check_classic();
  return classic.status == Status::kOk || classic.status == Status::kReadFailed ? classic : zip64;
}

bool IsPadding(std::uint8_t byte) { return byte == kCtrlZ || byte == 0; }

// True when a byte after the comment is neither padding nor the comment being written at
// its own place (comment position `comment_position` onwards).
bool HasForeignByte(std::span<const std::uint8_t> after, std::size_t comment_position,
                    std::span<const std::uint8_t> resumed) {
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::size_t at = comment_position + i;
    if (IsPadding(after[i]) || (at < resumed.size() && resumed[at] == after[i])) continue;
    return true;
  }
  return false;
}

bool HoldsSignature(std::span<const std::uint8_t> bytes) {
  constexpr std::array<std::uint8_t, kSignatureSize> kSpelled = {'P', 'K', 5, 6};
  return std::search(bytes.begin(), bytes.end(), kSpelled.begin(), kSpelled.end()) != bytes.end();
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// While trailing data moves, a copy of it and this note follow everything else: the note
// says how long the copy is and what it holds, so a re-run finds the data whole wherever
// the move stopped. Text only, so it never spells an end record signature.
constexpr std::string_view kMoveNoteHead = "\r\nKELVO: moving ";
constexpr std::string_view kMoveNoteMiddle = " bytes, CRC-32 ";
constexpr std::string_view kMoveNoteEnd = "\r\n";
constexpr std::size_t kHexDigits = 8;
constexpr char kHexDigitChars[] = "0123456789ABCDEF";
constexpr std::size_t kMoveNoteSize =
    kMoveNoteHead.size() + kHexDigits + kMoveNoteMiddle.size() + kHexDigits + kMoveNoteEnd.size();

std::string Hex(std::uint32_t value) {
  std::string text(kHexDigits, '0');
  for (std::size_t i = kHexDigits; i-- > 0; value >>= 4) text[i] = kHexDigitChars[value & 15];
  return text;
}

std::vector<std::uint8_t> MoveNote(std::span<const std::uint8_t> kept) {
  const std::string note =
      std::string(kMoveNoteHead) + Hex(static_cast<std::uint32_t>(kept.size())) +
      std::string(kMoveNoteMiddle) + Hex(Crc32(kept)) + std::string(kMoveNoteEnd);
  return {note.begin(), note.end()};
}

// The size of the copy that a stopped move left before its note at the end of `after`.
std::optional<std::size_t> MovedData(std::span<const std::uint8_t> after) {
  if (after.size() <= kMoveNoteSize) return std::nullopt;
  const std::span<const std::uint8_t> note = after.last(kMoveNoteSize);
  std::size_t size = 0;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    const char digit = static_cast<char>(note[kMoveNoteHead.size() + i]);
    const char* hex = std::strchr(kHexDigitChars, digit);
    if (digit == '\0' || hex == nullptr) return std::nullopt;
    size = size * 16 + static_cast<std::size_t>(hex - kHexDigitChars);
  }
  if (size == 0 || size > after.size() - kMoveNoteSize) return std::nullopt;
  const std::span<const std::uint8_t> copy =
      after.subspan(after.size() - kMoveNoteSize - size, size);
  if (!std::ranges::equal(MoveNote(copy), note)) return std::nullopt;
  return size;
}

// Reads the tail into `tail` and finds the end record in it (see FindEndRecord).
Result Locate(std::uint64_t file_size, const ReadAt& read_at, std::vector<std::uint8_t>& tail,
              std::uint64_t& tail_start, EndRecord& found, std::span<const std::uint8_t> resumed) {
  found = EndRecord{};
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentSize + kMaxPaddingSize);
  tail_start = file_size - tail_size;
  tail.resize(static_cast<std::size_t>(tail_size));
  if (!read_at(tail_start, tail)) return Fail(Status::kReadFailed, "end of the archive");
  Source source(tail, tail_start, read_at);

  std::optional<Result> nearest_failure;
  std::vector<Checked> counted;
  // Every position of the tail may start a candidate, nearest the end first. Nearly all
  // bytes are no "P": memrchr passes over them at memory speed, where testing each position
  // in turn cost more than the whole comment write.
  std::size_t limit = tail.size() < kSignatureSize ? 0 : tail.size() - kSignatureSize + 1;
  while (limit > 0) {
    const void* hit = memrchr(tail.data(), kEndRecordSignature & 0xFF, limit);
    if (hit == nullptr) break;
    const std::size_t index =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - tail.data());
    limit = index;
    if (!HasSignature(std::span(tail).subspan(index), kEndRecordSignature)) continue;
    Checked checked;
    Result result = CheckCandidate(tail_start + index, file_size, source, checked);
    if (result.status == Status::kReadFailed) return result;
    if (result.status == Status::kOk) {
      counted.push_back(checked);
    } else if (!nearest_failure) {
      nearest_failure = std::move(result);
    }
  }
  if (counted.empty()) return nearest_failure ? *nearest_failure : Fail(Status::kNotZip);

  // A signature inside another archive's entries (a stored ZIP file) is never the end. One
  // inside another's comment is: readers that search backwards take the last record they
  // meet, others the first, so an archive held whole in an old comment makes two archives
  // that readers tell apart. Exactly one must remain.
  const auto in_data = [](const Checked& inner, const Checked& outer) {
    return inner.record.offset >= outer.span_start && inner.record.offset < outer.record.offset;
  };
  const auto excluded = [&](const Checked& candidate) {
    return std::ranges::any_of(counted, [&](const Checked& other) {
      return &other != &candidate && in_data(candidate, other);
    });
  };
  const Checked* end = nullptr;
  std::size_t remaining = 0;
  for (const Checked& candidate : counted) {
    if (excluded(candidate)) continue;
    end = &candidate;
    ++remaining;
  }
  if (remaining != 1) end = nullptr;
  if (end == nullptr) {
    return Fail(Status::kAmbiguous,
                std::to_string(counted.size()) + " end records, each with a central directory");
  }

  found = end->record;
  const std::uint64_t comment_start = found.offset + kEndRecordSize;
  const std::uint64_t bytes_after = file_size - comment_start;
  if (found.comment_size > bytes_after) {
    const EndRecord record = found;
    found = EndRecord{};
    return Damaged("comment length " + std::to_string(record.comment_size) + " but " +
                   std::to_string(bytes_after) + " bytes follow");
  }
  const std::size_t after_index =
      static_cast<std::size_t>(comment_start - tail_start) + found.comment_size;
  const std::span<const std::uint8_t> after = std::span(tail).subspan(after_index);
  if (const std::optional<std::size_t> kept = MovedData(after)) {
    found.padding_size = after.size();
    found.trailing_size = *kept;
    found.trailing_offset = file_size - kMoveNoteSize - *kept;
    found.moving = true;
    return {};
  }
  if (!HasForeignByte(after, found.comment_size, resumed)) {
    found.padding_size = after.size();
    return {};
  }
  // Data another program left after the comment stays. Readers look for the end record in
  // the last 64 KiB and take the last signature they meet there for it.
  const auto extra = [&] {
    return std::to_string(after.size()) + (after.size() == 1 ? " byte" : " bytes") +
           " after the comment";
  };
  if (found.comment_size + after.size() > kMaxCommentSize || HoldsSignature(after)) {
    const std::string detail =
        HoldsSignature(after) ? "end record signature in the " + extra() : extra();
    found = EndRecord{};
    return Damaged(detail);
  }
  found.trailing_size = after.size();
  found.trailing_offset = comment_start + found.comment_size;
  return {};
}

// Writes all of `bytes` at `offset`: a write may store fewer bytes than asked.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

// Reads all of `out` at `offset`; false at end of file or on an error (errno set).
bool ReadAll(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  while (!out.empty()) {
    const ssize_t got = pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::uint16_t LengthOf(std::span<const std::uint8_t> image) {
  return static_cast<std::uint16_t>(image[0] | image[1] << 8);
}

// The plan as it is built: the image of the file's end that its steps make so far.
struct Planner {
  std::uint64_t base = 0;  // file offset of image[0], the length field
  std::vector<std::uint8_t> image;
  std::vector<WriteStep> steps;
  // Steps since the last flush. At the start too: the bytes found in place may be a
  // stopped run's writes that are not yet on disk, and the first flush must order them
  // before this run's length field or cut.
  bool dirty = true;

  // One write of `wanted` at image position `at`, cut to the bytes that differ; bytes
  // past the image's end are written whatever they are (they extend the file).
  void Write(std::size_t at, std::span<const std::uint8_t> wanted) {
    std::size_t first = 0;
    std::size_t last = wanted.size();
    const auto same = [&](std::size_t i) {
      return at + i < image.size() && image[at + i] == wanted[i];
    };
    while (first < last && same(first)) ++first;
    while (last > first && same(last - 1)) --last;
    if (first == last) return;
    WriteStep step;
    step.offset = base + at + first;
    step.bytes.assign(wanted.begin() + first, wanted.begin() + last);
    if (image.size() < at + last) image.resize(at + last, 0);
    std::copy(step.bytes.begin(), step.bytes.end(), image.begin() + at + first);
    steps.push_back(std::move(step));
    dirty = true;
  }
  void Truncate(std::size_t size) {
    if (size >= image.size()) return;
    WriteStep step;
    step.kind = WriteStep::Kind::kTruncate;
    step.size = base + size;
    image.resize(size);
    steps.push_back(std::move(step));
    dirty = true;
  }
  void Flush() {
    if (!dirty) return;
    WriteStep step;
    step.kind = WriteStep::Kind::kFlush;
    steps.push_back(std::move(step));
    dirty = false;
  }
  // Sets the length field. Its two bytes may land apart when they lie in two sectors;
  // then each torn value must count no more than `present` bytes, or the bytes go in
  // turn. Returns the largest value that may stand meanwhile.
  std::uint16_t Length(std::uint16_t value, std::size_t present) {
    const std::uint16_t old = LengthOf(image);
    if (old == value) return value;
    const std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>(value & 0xFF),
                                               static_cast<std::uint8_t>(value >> 8)};
    const bool straddles = (base + 1) % kSectorSize == 0;
    const auto low_first = static_cast<std::uint16_t>((old & 0xFF00) | (value & 0x00FF));
    const auto high_first = static_cast<std::uint16_t>((value & 0xFF00) | (old & 0x00FF));
    const bool both_bytes = (old & 0xFF) != (value & 0xFF) && (old >> 8) != (value >> 8);
    if (!straddles || !both_bytes || std::max(low_first, high_first) <= present) {
      Write(0, bytes);
      return std::max({old, value, straddles ? std::max(low_first, high_first) : value});
    }
    // One of the two always fits: the one whose high byte is the smaller.
    const bool low = low_first <= present;
    Write(low ? 0 : 1, std::span(bytes).subspan(low ? 0 : 1, 1));
    Flush();
    Write(low ? 1 : 0, std::span(bytes).subspan(low ? 1 : 0, 1));
    return std::max(value, low ? low_first : high_first);
  }
};

Result Run(int fd, std::span<const WriteStep> plan, const StepHook& after_step, std::size_t& done) {
  for (done = 0; done < plan.size(); ++done) {
    const WriteStep& step = plan[done];
    switch (step.kind) {
      case WriteStep::Kind::kWrite:
        if (!WriteAll(fd, step.bytes, step.offset))
          return FailErrno(Status::kWriteFailed, "comment");
        break;
      case WriteStep::Kind::kTruncate:
        if (ftruncate(fd, static_cast<off_t>(step.size)) != 0) {
          return FailErrno(Status::kWriteFailed, "end of file");
        }
        break;
      case WriteStep::Kind::kFlush:
        if (fdatasync(fd) != 0) return FailErrno(Status::kWriteFailed, "flush");
        break;
    }
    if (after_step) after_step(step);
  }
  return {};
}

// Opens the archive and takes its lock: exclusive for a writer, shared for a reader.
// The lock is flock(2), which util-linux `flock -x FILE command` takes and which the
// platform layer takes (shared) on every open. On local file systems flock and fcntl
// locks do not see each other; the platform's sharing locks are fcntl ones, and the
// flock it also takes is what keeps us out while it has the file open.
Result OpenArchive(const std::string& host_path, bool for_writing, platform::Fd& archive,
                   struct stat& info) {
  // No symlink at the last component: the write would land wherever it points. Without
  // blocking: a FIFO opens at once and is refused below.
  const int flags =
      (for_writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  archive.Reset(open(host_path.c_str(), flags));
  if (!archive.Valid()) {
    const int error = errno;
    switch (error) {
      case ENOENT:
      case ENOTDIR:
        return Fail(Status::kNoSuchFile);
      case ELOOP:
        return Fail(Status::kNotRegularFile, "a symbolic link");
      case EISDIR:
        return Fail(Status::kNotRegularFile, "a directory");
      case ENXIO:  // a socket, or a device without its driver
      case ENODEV:
        return Fail(Status::kNotRegularFile);
      case EACCES:
      case EPERM:
      case EROFS:
      case ETXTBSY:
        return Fail(Status::kReadOnly, {}, error);
      default:
        return Fail(Status::kReadFailed, "open", error);
    }
  }
  if (fstat(archive.Get(), &info) != 0) return FailErrno(Status::kReadFailed, "stat");
  if (!S_ISREG(info.st_mode)) return Fail(Status::kNotRegularFile);
  // The DOS read-only attribute; root could still write, DOS has no super-user.
  if (for_writing && platform::host_files::IsReadOnlyMode(info.st_mode)) {
    return Fail(Status::kReadOnly);
  }
  if (flock(archive.Get(), (for_writing ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Fail(Status::kLocked) : FailErrno(Status::kLocked, "");
  }
  return {};
}

Result LocateInFile(int fd, std::uint64_t file_size, std::vector<std::uint8_t>& tail,
                    std::uint64_t& tail_start, EndRecord& found,
                    std::span<const std::uint8_t> resumed) {
  int read_error = 0;
  const ReadAt read_at = [fd, &read_error](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (ReadAll(fd, out, offset)) return true;
    read_error = errno;
    return false;
  };
  Result result = Locate(file_size, read_at, tail, tail_start, found, resumed);
  if (result.status == Status::kReadFailed) result.system_error = read_error;
  return result;
}

}  // namespace

Result FindEndRecord(std::uint64_t file_size, const ReadAt& read_at, EndRecord& found,
                     std::span<const std::uint8_t> resumed) {
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_start = 0;
  return Locate(file_size, read_at, tail, tail_start, found, resumed);
}

Result CheckComment(std::span<const std::uint8_t> comment) {
  if (comment.size() > kMaxCommentSize) return Fail(Status::kCommentTooLong);
  // The signature may also start in the length field just before the comment.
  std::vector<std::uint8_t> stored = {static_cast<std::uint8_t>(comment.size() & 0xFF),
                                      static_cast<std::uint8_t>(comment.size() >> 8)};
  stored.insert(stored.end(), comment.begin(), comment.end());
  for (std::size_t index = 0; index + kSignatureSize <= stored.size(); ++index) {
    if (HasSignature(std::span(stored).subspan(index), kEndRecordSignature)) {
      return Fail(Status::kCommentHasSignature);
    }
  }
  return {};
}

std::vector<WriteStep> PlanCommentWrite(std::uint64_t record_offset,
                                        std::span<const std::uint8_t> current,
                                        std::span<const std::uint8_t> target) {
  Planner plan;
  plan.base = record_offset + kCommentLengthOffset;
  plan.image.assign(current.begin(), current.end());
  const std::uint16_t old_size = LengthOf(current);
  const std::uint16_t new_size = LengthOf(target);
  const std::span<const std::uint8_t> body = target.subspan(2);
  constexpr std::size_t kBody = 2;  // image position of the comment
  std::uint16_t standing = std::max(old_size, new_size);
  if (new_size == old_size) {
    // Every state has the same length field over bytes that are all there.
    plan.Write(kBody, body);
  } else if (new_size > old_size) {
    // Under the old length the new bytes past it are taken as the stopped write they are;
    // the length field may count them only once they are on disk.
    plan.Write(kBody, body);
    plan.Flush();
    standing = plan.Length(new_size, plan.image.size() - kBody);
  } else {
    // Zeros over the rest of the old comment: once the shorter length stands they are
    // padding. The file is cut only after that length is on disk, or a cut landing
    // first would leave the old length counting bytes that are gone.
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    if (bytes.size() < old_size) bytes.resize(old_size, 0);
    plan.Write(kBody, bytes);
    plan.Flush();
    standing = plan.Length(new_size, plan.image.size() - kBody);
  }
  if (target.size() < plan.image.size()) {
    // A cut with nothing written before it may finish a stopped run whose length field is
    // not yet on disk: that, too, must land before the cut.
    if (target.size() - kBody < standing || plan.steps.empty()) plan.Flush();
    plan.Truncate(target.size());
  }
  // No flush at the end: it would order nothing.
  return plan.steps;
}

std::vector<WriteStep> PlanTrailingMove(std::uint64_t record_offset,
                                        std::span<const std::uint8_t> current,
                                        std::span<const std::uint8_t> target, std::size_t kept,
                                        std::size_t copy_at) {
  Planner plan;
  plan.base = record_offset + kCommentLengthOffset;
  plan.image.assign(current.begin(), current.end());
  const std::span<const std::uint8_t> data = target.last(kept);
  if (copy_at == std::string::npos || copy_at < target.size()) {
    // Extending writes land with the size, whole or not at all: the copy and its note are
    // there together, or the file is as it was.
    const std::size_t from = plan.image.size();
    copy_at = std::max(from, target.size());
    std::vector<std::uint8_t> bytes;
    if (from < target.size())
      bytes.assign(target.begin() + static_cast<std::ptrdiff_t>(from), target.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    const std::vector<std::uint8_t> note = MoveNote(data);
    bytes.insert(bytes.end(), note.begin(), note.end());
    plan.Write(from, bytes);
  }
  // The copy on disk before the data's old place is written over (and a stopped run's
  // copy found in place, which may not be on disk yet).
  plan.Flush();
  plan.Write(2, target.subspan(2));
  // No length that may stand, torn or not, reaches into the copy: a re-run must find it
  // and its note whole after the comment.
  plan.Length(LengthOf(target), copy_at - 2);
  // The comment, the data in its place and the length on disk before the copy goes.
  plan.Flush();
  plan.Truncate(target.size());
  return plan.steps;
}

bool MaySpellSignature(std::uint64_t record_offset, std::span<const std::uint8_t> current,
                       std::span<const WriteStep> plan) {
  const std::uint64_t base = record_offset + kCommentLengthOffset;
  const auto spelled = [](std::span<const std::uint8_t> image, std::size_t at) {
    return at + kSignatureSize <= image.size() &&
           HasSignature(image.subspan(at), kEndRecordSignature);
  };
  // Positions of signatures already there (an old comment may quote one) are not new.
  const auto is_new = [&](std::size_t at) { return !spelled(current, at); };
  std::vector<std::uint8_t> before(current.begin(), current.end());
  std::vector<std::uint8_t> after = before;
  for (std::size_t i = 0; i <= plan.size(); ++i) {
    if (i < plan.size() && plan[i].kind == WriteStep::Kind::kWrite) {
      const auto at = static_cast<std::size_t>(plan[i].offset - base);
      if (after.size() < at + plan[i].bytes.size()) after.resize(at + plan[i].bytes.size(), 0);
      std::ranges::copy(plan[i].bytes, after.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    if (i < plan.size() && plan[i].kind == WriteStep::Kind::kTruncate) {
      after.resize(static_cast<std::size_t>(plan[i].size - base));
      continue;
    }
    // The end of an interval: its writes land in sector pieces, in any order.
    for (std::size_t at = 0; at < after.size(); ++at) {
      if (spelled(after, at) && is_new(at)) return true;
    }
    const std::size_t end = std::max(before.size(), after.size());
    for (std::size_t boundary = static_cast<std::size_t>(kSectorSize - base % kSectorSize);
         boundary < end; boundary += kSectorSize) {
      for (std::size_t at = boundary >= 3 ? boundary - 3 : 0; at < boundary; ++at) {
        for (const bool left_written : {false, true}) {
          const std::vector<std::uint8_t>& left = left_written ? after : before;
          const std::vector<std::uint8_t>& right = left_written ? before : after;
          if (at + kSignatureSize > right.size() || boundary > left.size()) continue;
          std::array<std::uint8_t, kSignatureSize> mixed = {};
          for (std::size_t k = 0; k < kSignatureSize; ++k) {
            mixed[k] = (at + k < boundary ? left : right)[at + k];
          }
          if (HasSignature(mixed, kEndRecordSignature) && is_new(at)) return true;
        }
      }
    }
    before = after;
  }
  return false;
}

int FlushCount(std::span<const WriteStep> plan) {
  return static_cast<int>(std::ranges::count_if(
      plan, [](const WriteStep& step) { return step.kind == WriteStep::Kind::kFlush; }));
}

Result ReplaceComment(const std::string& host_path, std::span<const std::uint8_t> comment,
                      bool keep_mtime, const StepHook& after_step, Outcome* outcome) {
  Result result = CheckComment(comment);
  if (result.status != Status::kOk) return result;
  platform::Fd archive;
  struct stat info = {};
  result = OpenArchive(host_path, true, archive, info);
  if (result.status != Status::kOk) return result;
  // Only the archive's owner (or root) may set its date back: an archive that may be written
  // but whose date could not be kept is refused before anything is written, not left with
  // a new comment and a new date.
  if (keep_mtime && geteuid() != 0 && geteuid() != info.st_uid) {
    const std::string owner = platform::UserNameOf(info.st_uid);
    return Fail(Status::kReadOnly, "its date can be kept only by its owner, " +
                                       (owner.starts_with("uid ") ? owner : "user " + owner));
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_start = 0;
  EndRecord found;
  result = LocateInFile(archive.Get(), file_size, tail, tail_start, found, comment);
  if (result.status != Status::kOk) return result;

  // From the length field on: the end record lies in the tail, and the three bytes before
  // its length field too.
  const std::size_t length_index =
      static_cast<std::size_t>(found.offset - tail_start) + kCommentLengthOffset;
  // The signature may also start in the directory offset field right before the length
  // field (an offset of 0x054B50xx and up puts "P" and "K" there).
  std::vector<std::uint8_t> joined(tail.begin() + static_cast<std::ptrdiff_t>(length_index) - 3,
                                   tail.begin() + static_cast<std::ptrdiff_t>(length_index));
  joined.push_back(static_cast<std::uint8_t>(comment.size() & 0xFF));
  joined.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
  joined.insert(joined.end(), comment.begin(),
                comment.begin() + std::min<std::size_t>(comment.size(), 2));
  for (std::size_t index = 0; index < 3 && index + kSignatureSize <= joined.size(); ++index) {
    if (HasSignature(std::span(joined).subspan(index), kEndRecordSignature)) {
      return Fail(Status::kCommentHasSignature);
    }
  }
  const std::span<const std::uint8_t> current = std::span(tail).subspan(length_index);
  const std::span<const std::uint8_t> old_comment = current.subspan(2, found.comment_size);
  const auto kept = static_cast<std::size_t>(found.trailing_size);
  // Without data after the comment its offset says nothing, and is not taken apart.
  const std::span<const std::uint8_t> data =
      kept == 0 ? std::span<const std::uint8_t>()
                : std::span(tail).subspan(
                      static_cast<std::size_t>(found.trailing_offset - tail_start), kept);
  std::vector<std::uint8_t> target = {static_cast<std::uint8_t>(comment.size() & 0xFF),
                                      static_cast<std::uint8_t>(comment.size() >> 8)};
  target.insert(target.end(), comment.begin(), comment.end());
  target.insert(target.end(), data.begin(), data.end());
  if (kept > 0) {
    const std::string with_data = "with the " + std::to_string(kept) + " bytes after it";
    if (comment.size() + kept > kMaxCommentSize) return Fail(Status::kCommentTooLong, with_data);
    if (HoldsSignature(target)) return Fail(Status::kCommentHasSignature, with_data);
  }
  const auto reach = [](std::size_t image_size) {
    return kCommentLengthOffset + image_size;  // from the end record's signature
  };
  std::array<std::uint8_t, 4> head = {};
  const bool begins_with_entry =
      pread(archive.Get(), head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
      head == std::array<std::uint8_t, 4>{'P', 'K', 3, 4};
  if (outcome != nullptr) *outcome = Outcome{0, reach(target.size()), !begins_with_entry};
  if (std::ranges::equal(old_comment, comment) && found.padding_size == 0) return {};

  const bool moves = kept > 0 && (found.moving || found.comment_size != comment.size());
  const std::vector<WriteStep> plan =
      moves ? PlanTrailingMove(
                  found.offset, current, target, kept,
                  found.moving ? static_cast<std::size_t>(found.trailing_offset - found.offset) -
                                     kCommentLengthOffset
                               : std::string::npos)
            : PlanCommentWrite(found.offset, current, target);
  if (moves) {
    // Every state of the move must stay where each reader looks for the end record, as far
    // as the archive before and after it does.
    std::size_t peak = current.size();
    for (const WriteStep& step : plan) {
      if (step.kind == WriteStep::Kind::kWrite) {
        peak = std::max(peak, static_cast<std::size_t>(step.offset - found.offset) -
                                  kCommentLengthOffset + step.bytes.size());
      }
    }
    const bool bsdtar_reads = !begins_with_entry && reach(current.size()) <= kLibarchiveReach &&
                              reach(target.size()) <= kLibarchiveReach;
    if (peak - 2 > kMaxCommentSize || (bsdtar_reads && reach(peak) > kLibarchiveReach)) {
      return Fail(Status::kNoRoomToMove, std::to_string(kept) + " bytes");
    }
  }
  if (MaySpellSignature(found.offset, current, plan)) {
    return Fail(Status::kMaySpellSignature);
  }
  if (outcome != nullptr) outcome->flushes = FlushCount(plan);
  std::size_t done = 0;
  result = Run(archive.Get(), plan, after_step, done);
  if (result.status != Status::kOk) {
    // Back from what may now stand, the failed step taken as made: whatever of it did not
    // land is already as it was.
    Planner made;
    made.base = found.offset + kCommentLengthOffset;
    made.image.assign(current.begin(), current.end());
    for (std::size_t i = 0; i <= done && i < plan.size(); ++i) {
      if (plan[i].kind == WriteStep::Kind::kWrite) {
        made.Write(static_cast<std::size_t>(plan[i].offset - made.base), plan[i].bytes);
      } else if (plan[i].kind == WriteStep::Kind::kTruncate) {
        made.Truncate(static_cast<std::size_t>(plan[i].size - made.base));
      }
    }
    const std::vector<WriteStep> undo = PlanCommentWrite(found.offset, made.image, current);
    std::size_t undone = 0;
    if (Run(archive.Get(), undo, {}, undone).status != Status::kOk) {
      result.detail += ", and undoing it failed";
    }
  }
  if (keep_mtime || result.status != Status::kOk) {
    const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
    if (futimens(archive.Get(), times.data()) != 0 && result.status == Status::kOk) {
      return FailErrno(Status::kWriteFailed, "date (the comment is written)");
    }
  }
  return result;
}

Result CheckArchive(const std::string& host_path) {
  platform::Fd archive;
  struct stat info = {};
  Result result = OpenArchive(host_path, false, archive, info);
  if (result.status != Status::kOk) return result;
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_start = 0;
  EndRecord found;
  return LocateInFile(archive.Get(), static_cast<std::uint64_t>(info.st_size), tail, tail_start,
                      found, {});
}

std::string Describe(const Result& result) {
  std::string text;
  switch (result.status) {
    case Status::kOk:
      return "no error";
    case Status::kNotZip:
      text = "not a ZIP archive";
      break;
    case Status::kDamaged:
      text = "damaged end record";
      break;
    case Status::kSpanned:
      text = "spanned archive (on several disks), not supported";
      break;
    case Status::kAmbiguous:
      text = "ambiguous archive";
      break;
    case Status::kMaySpellSignature:
      text =
          "the old and the new bytes meeting at a disk sector could spell the end record "
          "signature PK\\5\\6 if the write stopped part way";
      break;
    case Status::kNoRoomToMove:
      text = "no room to move the data after the comment while every reader reads the archive";
      break;
    case Status::kCommentTooLong:
      text = "comment over 65,535 bytes";
      break;
    case Status::kCommentHasSignature:
      text = "comment contains the end record signature PK\\5\\6";
      break;
    case Status::kNoSuchFile:
      text = "no such file";
      break;
    case Status::kNotRegularFile:
      text = "not a regular file";
      break;
    case Status::kReadOnly:
      text = "archive is read-only";
      break;
    case Status::kLocked:
      text = "archive is in use by another process";
      break;
    case Status::kReadFailed:
      text = "read failed";
      break;
    case Status::kWriteFailed:
      text = "write failed";
      break;
  }
  if (!result.detail.empty()) text += ": " + result.detail;
  if (result.system_error != 0)
    text += std::string(" (") + std::strerror(result.system_error) + ")";
  return text;
}

}  // namespace zipcomment
