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
#include <vector>

namespace zipcomment {
namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;       // "PK\5\6"
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;  // "PK\6\6"
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;    // "PK\6\7"
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;   // "PK\1\2"
constexpr std::size_t kSignatureSize = 4;
constexpr std::size_t kCommentLengthOffset = 20;  // in the end record
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;   // without extensible data
constexpr std::size_t kZip64EndRecordHead = 12;   // signature and size field, not in the size
constexpr std::size_t kCentralHeaderSize = 46;    // without name, extra field and comment
constexpr std::uint16_t kDiskUnknown16 = 0xFFFF;  // "see the ZIP64 end record"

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

// The central directory of `entry_count` entries and `cd_size` bytes, which the archive's
// offsets place at `cd_offset`, must end at file position `cd_end`. Data in front that
// the offsets do not count (a self-extractor stub never adjusted) shifts them all alike.
Result CheckCentralDirectory(std::uint64_t cd_end, std::uint64_t cd_offset, std::uint64_t cd_size,
                             std::uint64_t entry_count, const ReadAt& read_at, EndRecord& found) {
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) {
    return Damaged("central directory (offset " + std::to_string(cd_offset) + ", " +
                   std::to_string(cd_size) + " bytes) does not end before the end record");
  }
  if (entry_count == 0) {
    if (cd_size != 0) return Damaged("central directory of no entries is not empty");
  } else {
    if (cd_size / kCentralHeaderSize < entry_count) {
      return Damaged("central directory too small for " + std::to_string(entry_count) + " entries");
    }
    std::array<std::uint8_t, kSignatureSize> first = {};
    if (!read_at(cd_end - cd_size, first)) return Fail(Status::kReadFailed, "central directory");
    if (!HasSignature(first, kCentralHeaderSignature)) {
      return Damaged("no central directory before the end record");
    }
  }
  found.prefix_size = cd_end - cd_size - cd_offset;
  found.entry_count = entry_count;
  return {};
}

// The ZIP64 end record lies right before its locator. Where it starts, the locator says,
// unless data in front shifted it; then it is where a record without extensible data
// (the only kind writers make) would start.
Result CheckZip64(std::uint64_t locator_position, const ReadAt& read_at, EndRecord& found) {
  std::array<std::uint8_t, kZip64LocatorSize> locator = {};
  if (!read_at(locator_position, locator)) return Fail(Status::kReadFailed, "ZIP64 locator");
  LeReader reader{locator};
  Read32(reader);
  const std::uint32_t record_disk = Read32(reader);
  const std::uint64_t record_offset = Read64(reader);
  const std::uint32_t disk_count = Read32(reader);
  if (record_disk != 0 || disk_count > 1) return Fail(Status::kSpanned);

  std::optional<std::uint64_t> record_position;
  std::array<std::uint8_t, kZip64EndRecordSize> record = {};
  for (std::uint64_t position : {record_offset, locator_position - kZip64EndRecordSize}) {
    if (locator_position < kZip64EndRecordSize ||
        position > locator_position - kZip64EndRecordSize) {
      continue;
    }
    if (!read_at(position, record)) return Fail(Status::kReadFailed, "ZIP64 end record");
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
      CheckCentralDirectory(*record_position, cd_offset, cd_size, entries, read_at, found);
  if (result.status != Status::kOk) return result;
  // The locator's offset must be shifted by the same data in front as the directory's.
  if (record_offset > *record_position || *record_position - record_offset != found.prefix_size) {
    return Damaged("ZIP64 locator and central directory disagree on the data in front");
  }
  found.zip64 = true;
  return {};
}

bool AllPadding(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](std::uint8_t byte) { return byte == kCtrlZ || byte == 0; });
}

// Checks the end record whose signature is at `tail[index]`, the tail being the file's
// last bytes from `tail_start`.
Result CheckCandidate(std::span<const std::uint8_t> tail, std::uint64_t tail_start,
                      std::size_t index, const ReadAt& read_at, EndRecord& found) {
  if (tail.size() - index < kEndRecordSize) return Damaged("end record cut short");
  LeReader reader{tail.subspan(index, kEndRecordSize)};
  Read32(reader);
  const std::uint16_t disk = Read16(reader);
  const std::uint16_t cd_disk = Read16(reader);
  const std::uint16_t disk_entries = Read16(reader);
  const std::uint16_t entries = Read16(reader);
  const std::uint32_t cd_size = Read32(reader);
  const std::uint32_t cd_offset = Read32(reader);
  const std::uint16_t comment_size = Read16(reader);

  const std::size_t comment_start = index + kEndRecordSize;
  const std::size_t bytes_after = tail.size() - comment_start;
  if (comment_size > bytes_after) {
    return Damaged("comment length " + std::to_string(comment_size) + " but " +
                   std::to_string(bytes_after) + " bytes follow");
  }
  if (!AllPadding(tail.subspan(comment_start + comment_size))) {
    const std::size_t extra = bytes_after - comment_size;
    return Damaged(std::to_string(extra) + (extra == 1 ? " byte" : " bytes") +
                   " after the comment");
  }

  const std::uint64_t position = tail_start + index;
  found = EndRecord{};
  found.offset = position;
  found.comment_size = comment_size;
  found.padding_size = bytes_after - comment_size;

  const auto check_classic = [&]() {
    if (disk != 0 || cd_disk != 0 || disk_entries != entries) return Fail(Status::kSpanned);
    return CheckCentralDirectory(position, cd_offset, cd_size, entries, read_at, found);
  };
  if (position < kZip64LocatorSize) return check_classic();
  std::array<std::uint8_t, kSignatureSize> locator = {};
  const std::uint64_t locator_position = position - kZip64LocatorSize;
  if (!read_at(locator_position, locator)) return Fail(Status::kReadFailed, "end records");
  if (!HasSignature(locator, kZip64LocatorSignature)) return check_classic();

  if ((disk != 0 && disk != kDiskUnknown16) || (cd_disk != 0 && cd_disk != kDiskUnknown16)) {
    return Fail(Status::kSpanned);
  }
  Result zip64 = CheckZip64(locator_position, read_at, found);
  if (zip64.status != Status::kDamaged) return zip64;
  // The last bytes of a central directory may spell the locator's signature by chance:
  // then the classic fields still describe the archive.
  Result classic = check_classic();
  return classic.status == Status::kOk ? classic : zip64;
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

// The steps of a comment write, each forced to disk before the next so that a power loss
// cannot reorder them. At every moment the length field counts no more bytes than stand
// after the end record, and every state in between is one that this program accepts when
// it is run again:
// - a comment no longer than the old one: the new bytes (zeros over the rest of the old
//   ones), the length field, the cut;
// - a longer one: zeros where the comment will end (padding, so the old length still
//   fits), the length field (the comment is now the old one and zeros), the new bytes,
//   the cut of what padding is left.
Result WriteSteps(int fd, std::uint64_t record_offset, std::span<const std::uint8_t> bytes,
                  std::uint16_t old_comment_size, std::uint16_t comment_size,
                  std::uint64_t file_end, const StepHook& after_step) {
  const std::uint64_t comment_offset = record_offset + kEndRecordSize;
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(comment_size & 0xFF),
                                              static_cast<std::uint8_t>(comment_size >> 8)};
  int step = 0;
  const auto done = [&step, &after_step] {
    if (after_step) after_step(++step);
  };
  const auto write_bytes = [&]() {
    return WriteAll(fd, bytes, comment_offset) && fdatasync(fd) == 0;
  };
  if (comment_size > old_comment_size) {
    const std::vector<std::uint8_t> zeros(comment_size - old_comment_size, 0);
    if (!WriteAll(fd, zeros, comment_offset + old_comment_size) || fdatasync(fd) != 0) {
      return FailErrno(Status::kWriteFailed, "room for the comment");
    }
    done();
  } else {
    if (!write_bytes()) return FailErrno(Status::kWriteFailed, "comment");
    done();
  }
  // A step that would change nothing (a comment of the old length, a file that already
  // ends there) is left out: each costs a trip to the disk.
  if (comment_size != old_comment_size) {
    if (!WriteAll(fd, length, record_offset + kCommentLengthOffset) || fdatasync(fd) != 0) {
      return FailErrno(Status::kWriteFailed, "length field");
    }
    done();
  }
  if (comment_size > old_comment_size) {
    if (!write_bytes()) return FailErrno(Status::kWriteFailed, "comment");
    done();
  }
  struct stat status = {};
  if (fstat(fd, &status) != 0) return FailErrno(Status::kWriteFailed, "end of file");
  if (static_cast<std::uint64_t>(status.st_size) != file_end) {
    if (ftruncate(fd, static_cast<off_t>(file_end)) != 0 || fdatasync(fd) != 0) {
      return FailErrno(Status::kWriteFailed, "end of file");
    }
    done();
  }
  return {};
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Opens the archive and takes its lock: exclusive for a writer, shared for a reader.
// The lock is flock(2), which util-linux `flock -x FILE command` takes and which the
// platform layer takes (shared) on every open. On local file systems flock and fcntl
// locks do not see each other; the platform's sharing locks are fcntl ones, and the
// flock it also takes is what keeps us out while it has the file open.
Result OpenArchive(const std::string& host_path, bool for_writing, Descriptor& archive,
                   struct stat& info) {
  // No symlink at the last component: the write would land wherever it points.
  const int flags =
      (for_writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  archive.fd = open(host_path.c_str(), flags);
  if (archive.fd < 0) {
    const int error = errno;
    switch (error) {
      case ENOENT:
      case ENOTDIR:
        return Fail(Status::kNoSuchFile);
      case ELOOP:
        return Fail(Status::kNotRegularFile, "a symbolic link");
      case EISDIR:
        return Fail(Status::kNotRegularFile, "a directory");
      case EACCES:
      case EPERM:
      case EROFS:
      case ETXTBSY:
        return Fail(Status::kReadOnly, {}, error);
      default:
        return Fail(Status::kReadFailed, "open", error);
    }
  }
  if (fstat(archive.fd, &info) != 0) return FailErrno(Status::kReadFailed, "stat");
  if (!S_ISREG(info.st_mode)) return Fail(Status::kNotRegularFile);
  // The DOS read-only attribute is the absence of every write bit; root could still
  // write, DOS has no super-user.
  if (for_writing && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return Fail(Status::kReadOnly);
  }
  if (flock(archive.fd, (for_writing ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Fail(Status::kLocked) : FailErrno(Status::kLocked, "");
  }
  return {};
}

Result LocateEndRecord(int fd, std::uint64_t file_size, EndRecord& found) {
  int read_error = 0;
  const ReadAt read_at = [fd, &read_error](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (ReadAll(fd, out, offset)) return true;
    read_error = errno;
    return false;
  };
  Result result = FindEndRecord(file_size, read_at, found);
  if (result.status == Status::kReadFailed) result.system_error = read_error;
  return result;
}

}  // namespace

Result FindEndRecord(std::uint64_t file_size, const ReadAt& read_at, EndRecord& found) {
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(file_size, kEndRecordSize + kMaxCommentSize + kMaxPaddingSize);
  const std::uint64_t tail_start = file_size - tail_size;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  if (!read_at(tail_start, tail)) return Fail(Status::kReadFailed, "end of the archive");

  std::optional<Result> nearest_failure;
  for (std::size_t index = tail.size() < kSignatureSize ? 0 : tail.size() - kSignatureSize + 1;
       index-- > 0;) {
    if (!HasSignature(std::span(tail).subspan(index), kEndRecordSignature)) continue;
    Result result = CheckCandidate(tail, tail_start, index, read_at, found);
    if (result.status == Status::kOk || result.status == Status::kReadFailed) return result;
    if (!nearest_failure) nearest_failure = std::move(result);
  }
  found = EndRecord{};
  return nearest_failure ? *nearest_failure : Fail(Status::kNotZip);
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

Result ReplaceComment(const std::string& host_path, std::span<const std::uint8_t> comment,
                      bool keep_mtime, const StepHook& after_step) {
  Result result = CheckComment(comment);
  if (result.status != Status::kOk) return result;
  Descriptor archive;
  struct stat info = {};
  result = OpenArchive(host_path, true, archive, info);
  if (result.status != Status::kOk) return result;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  EndRecord found;
  result = LocateEndRecord(archive.fd, file_size, found);
  if (result.status != Status::kOk) return result;

  // Everything from the length field on, kept to undo a failed write.
  const std::uint64_t length_offset = found.offset + kCommentLengthOffset;
  // The signature may also start in the directory offset field right before the length
  // field (an offset of 0x054B50xx and up puts "P" and "K" there).
  std::array<std::uint8_t, kSignatureSize - 1> offset_tail = {};
  if (!ReadAll(archive.fd, offset_tail, length_offset - offset_tail.size())) {
    return FailErrno(Status::kReadFailed, "end record");
  }
  std::vector<std::uint8_t> joined(offset_tail.begin(), offset_tail.end());
  joined.push_back(static_cast<std::uint8_t>(comment.size() & 0xFF));
  joined.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
  joined.insert(joined.end(), comment.begin(),
                comment.begin() + std::min<std::size_t>(comment.size(), 2));
  for (std::size_t index = 0; index < offset_tail.size() && index + kSignatureSize <= joined.size();
       ++index) {
    if (HasSignature(std::span(joined).subspan(index), kEndRecordSignature)) {
      return Fail(Status::kCommentHasSignature);
    }
  }
  std::vector<std::uint8_t> old_bytes(static_cast<std::size_t>(file_size - length_offset));
  if (!ReadAll(archive.fd, old_bytes, length_offset)) {
    return FailErrno(Status::kReadFailed, "comment");
  }
  const std::span<const std::uint8_t> old_comment =
      std::span(old_bytes).subspan(2, found.comment_size);
  if (std::ranges::equal(old_comment, comment)) return {};

  // Zeros over the rest of a longer old comment: stopped after the new length field, the
  // archive ends in padding, which this program accepts when it is run again.
  std::vector<std::uint8_t> bytes(comment.begin(), comment.end());
  bytes.resize(std::max(comment.size(), old_comment.size()), 0);
  const std::uint64_t new_end = found.offset + kEndRecordSize + comment.size();
  const auto comment_size = static_cast<std::uint16_t>(comment.size());
  result = WriteSteps(archive.fd, found.offset, bytes, found.comment_size, comment_size, new_end,
                      after_step);
  // The old bytes go back in the order that shortens: they fill all that the new length
  // field may count, so no moment of the undo counts bytes that are not there.
  if (result.status != Status::kOk &&
      WriteSteps(archive.fd, found.offset, std::span(old_bytes).subspan(2), comment_size,
                 found.comment_size, file_size, {})
              .status != Status::kOk) {
    result.detail += ", and undoing it failed";
  }
  if (keep_mtime || result.status != Status::kOk) {
    const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
    if (futimens(archive.fd, times.data()) != 0 && result.status == Status::kOk) {
      return FailErrno(Status::kWriteFailed, "date (the comment is written)");
    }
  }
  return result;
}

Result CheckArchive(const std::string& host_path) {
  Descriptor archive;
  struct stat info = {};
  Result result = OpenArchive(host_path, false, archive, info);
  if (result.status != Status::kOk) return result;
  EndRecord found;
  return LocateEndRecord(archive.fd, static_cast<std::uint64_t>(info.st_size), found);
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
