// The end-record search: every "PK\5\6" in the last 64 KiB and a little more, each
// checked against the central directory it points to, and what follows the comment of the
// one that counts.
#include "zipcomment/end_record.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zipcomment/move_note.h"
#include "zipcomment/records.h"
#include "zipcomment/zip_comment.h"

namespace zipcomment {
namespace {

constexpr std::size_t kWindowSize = 64 * 1024;  // of the central directory, read at once
// What is read of the archive's end at first: its end record, a banner, and the central
// directory of a few hundred entries, in four pages.
constexpr std::size_t kFirstTailSize = 16 * 1024;
// What bsdtar gives an entry when it reads the archive as a stream, without the modes that
// only the central directory holds.
constexpr std::uint32_t kStreamFileMode = 0664;
constexpr std::uint32_t kStreamDirectoryMode = 0775;
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeSymlink = 0120000;
constexpr std::uint32_t kTypeDirectory = 0040000;

// How a stream read gives an entry whose central directory holds the Unix `mode`.
std::uint8_t StreamLosses(std::uint32_t mode, bool named_as_folder) {
  if ((mode & kTypeMask) == kTypeSymlink) return kLosesSymlinks;
  const bool folder = (mode & kTypeMask) == kTypeDirectory;
  if (folder != named_as_folder && (mode & kTypeMask) != 0) return kLosesModes;
  const std::uint32_t streamed = named_as_folder ? kStreamDirectoryMode : kStreamFileMode;
  return (mode & 07777) == streamed ? 0 : kLosesModes;
}

// Both disk numbers say one disk, but the two entry counts differ.
Result CountsDisagree(std::uint64_t on_disk, std::uint64_t in_all) {
  return Damaged("entry counts disagree (" + std::to_string(on_disk) + " on this disk, " +
                 std::to_string(in_all) + " in all, on an archive of one disk)");
}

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
  header.Seek(kCentralCompressedSize);
  const bool compressed_there = header.Read32() == kUnknown32;
  const bool uncompressed_there = header.Read32() == kUnknown32;
  LeReader reader{extra};
  while (reader.ok && reader.position + 4 <= extra.size()) {
    const std::uint16_t tag = reader.Read16();
    const std::uint16_t size = reader.Read16();
    LeReader field{extra.subspan(reader.position,
                                 std::min<std::size_t>(size, extra.size() - reader.position))};
    reader.Skip(size);
    if (tag != kZip64ExtraTag) continue;
    if (uncompressed_there) field.Read64();
    if (compressed_there) field.Read64();
    const std::uint64_t offset = field.Read64();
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
  std::uint8_t losses = 0;
  for (std::uint64_t entry = 0; entry < entry_count; ++entry) {
    if (cd_end - position < kCentralHeaderSize) {
      return Damaged("central directory entry " + std::to_string(entry + 1) + " cut short");
    }
    const std::uint8_t* bytes = source.Get(position, kCentralHeaderSize);
    if (bytes == nullptr) return Fail(Status::kReadFailed, "central directory");
    LeReader header{{bytes, kCentralHeaderSize}};
    const std::uint32_t signature = header.Read32();
    header.Seek(kCentralMadeBy);
    const std::uint8_t host = static_cast<std::uint8_t>(header.Read16() >> 8);
    header.Seek(kCentralFlags);
    const std::uint16_t flags = header.Read16();
    header.Seek(kCentralNameSize);
    const std::uint16_t name_size = header.Read16();
    const std::uint16_t extra_size = header.Read16();
    const std::uint16_t comment_size = header.Read16();
    header.Seek(kCentralExternalAttributes);
    const std::uint32_t attributes = header.Read32();
    header.Seek(kCentralLocalOffset);
    std::optional<std::uint64_t> local = header.Read32();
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
    if ((flags & kFlagDataDescriptor) != 0) losses |= kLosesSizes;
    if (host == kHostUnix) {
      const std::uint8_t* last =
          name_size == 0 ? nullptr : source.Get(position + kCentralHeaderSize + name_size - 1, 1);
      losses |= StreamLosses(attributes >> 16, last != nullptr && *last == '/');
    }
    position += size;
  }
  if (position != cd_end) {
    return Damaged("central directory of " + std::to_string(entry_count) +
                   " entries ends before the end record");
  }
  checked.record.prefix_size = prefix;
  checked.record.entry_count = entry_count;
  checked.record.stream_losses = losses;
  checked.span_start = prefix + first_local;
  return {};
}

// The ZIP64 end record lies right before its locator. Where it starts, the locator says,
// unless data in front shifted it; then it is where a record without extensible data
// (the only kind writers make) would start.
Result CheckZip64(std::uint64_t locator_position, const std::uint8_t* locator_bytes, Source& source,
                  Checked& checked) {
  LeReader reader{{locator_bytes, kZip64LocatorSize}};
  reader.Read32();
  reader.Read32();  // the record's disk: the caller has seen it is this one
  const std::uint64_t record_offset = reader.Read64();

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
    const std::uint32_t signature = head.Read32();
    const std::uint64_t size_after_head = head.Read64();
    if (signature == kZip64EndRecordSignature &&
        size_after_head == locator_position - position - kZip64EndRecordHead) {
      record_position = position;
      break;
    }
  }
  if (!record_position) return Damaged("ZIP64 end record not found where its locator points");

  reader = LeReader{record};
  reader.position = kZip64EndRecordHead;
  reader.Read16();  // version made by
  reader.Read16();  // version needed
  const std::uint32_t disk = reader.Read32();
  const std::uint32_t cd_disk = reader.Read32();
  const std::uint64_t disk_entries = reader.Read64();
  const std::uint64_t entries = reader.Read64();
  const std::uint64_t cd_size = reader.Read64();
  const std::uint64_t cd_offset = reader.Read64();
  if (disk != 0 || cd_disk != 0) return Fail(Status::kSpanned);
  if (disk_entries != entries) return CountsDisagree(disk_entries, entries);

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
  reader.Read32();
  const std::uint16_t disk = reader.Read16();
  const std::uint16_t cd_disk = reader.Read16();
  const std::uint16_t disk_entries = reader.Read16();
  const std::uint16_t entries = reader.Read16();
  const std::uint32_t cd_size = reader.Read32();
  const std::uint32_t cd_offset = reader.Read32();
  const std::uint16_t comment_size = reader.Read16();

  checked = Checked{};
  checked.record.offset = position;
  checked.record.comment_size = comment_size;

  const auto check_classic = [&]() {
    if (disk != 0 || cd_disk != 0) return Fail(Status::kSpanned);
    if (disk_entries != entries) return CountsDisagree(disk_entries, entries);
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
  fields.Read32();
  const std::uint32_t record_disk = fields.Read32();
  fields.Read64();
  const std::uint32_t disk_count = fields.Read32();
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

// The candidates of `tail` (from file offset `tail_start`) whose central directories check
// out, nearest the end first, and the failure of the nearest that does not.
struct Candidates {
  std::vector<Checked> counted;
  std::optional<Result> nearest_failure;
};

// kOk, or the read failure that stops the search.
Result CheckAll(std::span<const std::uint8_t> tail, std::uint64_t tail_start,
                std::uint64_t file_size, const ReadAt& read_at, Candidates& candidates) {
  candidates = Candidates{};
  Source source(tail, tail_start, read_at);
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
    if (!HasSignature(tail.subspan(index), kEndRecordSignature)) continue;
    Checked checked;
    Result result = CheckCandidate(tail_start + index, file_size, source, checked);
    if (result.status == Status::kReadFailed) return result;
    if (result.status == Status::kOk) {
      candidates.counted.push_back(checked);
    } else if (!candidates.nearest_failure) {
      candidates.nearest_failure = std::move(result);
    }
  }
  return {};
}

// The one candidate that counts, or nullptr when none or more than one remain. A signature
// inside another archive's entries (a stored ZIP file) is never the end. One inside
// another's comment is: readers that search backwards take the last record they meet,
// others the first, so an archive held whole in an old comment makes two archives that
// readers tell apart. Exactly one must remain.
const Checked* TheEnd(const std::vector<Checked>& counted) {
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
  return remaining == 1 ? end : nullptr;
}

}  // namespace

Result Locate(std::uint64_t file_size, const ReadAt& read_at, std::vector<std::uint8_t>& tail,
              std::uint64_t& tail_start, EndRecord& found,
              const std::span<const std::uint8_t>* resumed) {
  found = EndRecord{};
  const std::uint64_t window =
      std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentSize + kMaxPaddingSize);
  // The last few KiB first. An end record found there whose entries start at or before the
  // window's start is the end: every signature further back in the window lies inside its
  // entries, so it is never the end itself, and no record after it lies in its entries to be
  // set aside. Only where the short read cannot tell is the whole window read and searched.
  const auto first_size = static_cast<std::size_t>(std::min<std::uint64_t>(window, kFirstTailSize));
  const std::uint64_t window_start = file_size - window;
  tail.resize(first_size);
  tail_start = file_size - first_size;
  if (!read_at(tail_start, tail)) return Fail(Status::kReadFailed, "end of the archive");
  // A central directory that reaches into the rest of the window sends the search there at
  // once: its bytes are read with the window's, not before it and again with it.
  bool needs_window = false;
  const std::uint64_t first_start = tail_start;
  const ReadAt before_window = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset < first_start && offset + out.size() > window_start) {
      needs_window = true;
      return false;
    }
    return read_at(offset, out);
  };
  Candidates candidates;
  Result result = CheckAll(tail, tail_start, file_size, before_window, candidates);
  if (result.status == Status::kReadFailed && !needs_window) return result;
  const Checked* end = TheEnd(candidates.counted);
  if (needs_window || (first_size < window && (end == nullptr || end->span_start > window_start))) {
    // The rest of the window goes in front of what was read.
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(window));
    std::ranges::copy(tail, whole.end() - static_cast<std::ptrdiff_t>(first_size));
    tail_start = window_start;
    if (!read_at(tail_start, std::span(whole).first(whole.size() - first_size))) {
      return Fail(Status::kReadFailed, "end of the archive");
    }
    tail = std::move(whole);
    result = CheckAll(tail, tail_start, file_size, read_at, candidates);
    if (result.status == Status::kReadFailed) return result;
    end = TheEnd(candidates.counted);
  }
  if (candidates.counted.empty()) {
    return candidates.nearest_failure ? *candidates.nearest_failure : Fail(Status::kNotZip);
  }
  if (end == nullptr) {
    return Fail(Status::kAmbiguous, std::to_string(candidates.counted.size()) +
                                        " end records, each with a central directory");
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
  const std::uint64_t base = found.offset + kCommentLengthOffset;
  const auto stopped = [&](const StoppedMove& move) {
    const std::uint64_t after_start = comment_start + found.comment_size;
    found.padding_size = after.size();
    found.trailing_size = move.size;
    found.trailing_offset = after_start + move.data_at;
    found.moving = true;
    found.copy_offset = move.copy_at ? after_start + *move.copy_at : 0;
    found.copy_whole = move.copy_whole;
    found.move_from = move.from;
    found.move_to = move.to;
    return Result{};
  };
  if (const std::optional<StoppedMove> move =
          FindStoppedMove(after, found.comment_size, base, nullptr)) {
    return stopped(*move);
  }
  if (!HasForeignByte(after, found.comment_size,
                      resumed == nullptr ? std::span<const std::uint8_t>() : *resumed)) {
    found.padding_size = after.size();
    return {};
  }
  if (resumed != nullptr) {
    if (const std::optional<StoppedMove> move =
            FindStoppedMove(after, found.comment_size, base, resumed)) {
      return stopped(*move);
    }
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

Result FindEndRecord(std::uint64_t file_size, const ReadAt& read_at, EndRecord& found,
                     std::span<const std::uint8_t> resumed) {
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_start = 0;
  return Locate(file_size, read_at, tail, tail_start, found, resumed.empty() ? nullptr : &resumed);
}

}  // namespace zipcomment
