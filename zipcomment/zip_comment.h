// The end records of a ZIP archive, and the in-place replacement of the archive comment.
//
// Only the tail of the archive is read (the end record, its comment, transfer padding and
// the ZIP64 records) and the central directory it points to, and only the comment, its
// length field and the file's end are written, so the cost does not grow with the size of
// the archive's data. The write is planned so that a power loss at any moment leaves an
// archive that every reader reads and that a re-run of the same edit finishes (see
// PlanCommentWrite).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zipcomment {

inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kCommentLengthOffset = 20;  // in the end record
inline constexpr std::size_t kMaxCommentSize = 65535;
// Block-wise transfers pad the last block: XMODEM to 128 bytes, 1K-XMODEM and YMODEM to
// 1,024. Room for a few blocks keeps every such archive within the tail that is read.
inline constexpr std::size_t kMaxPaddingSize = 4096;

enum class Status : std::uint8_t {
  kOk = 0,
  kNotZip,               // no end record signature near the end of the file
  kDamaged,              // end records whose fields do not fit the file (detail says which)
  kSpanned,              // one part of an archive spread over several disks
  kCommentTooLong,       // a new comment over 65,535 bytes
  kCommentHasSignature,  // a new comment holding "PK\5\6", taken for the end by readers
  kNoSuchFile,
  kNotRegularFile,  // a directory, device, FIFO, socket or symbolic link
  kReadOnly,        // no host write bit (refused as root too) or no write permission
  kLocked,          // another process holds a lock on the archive
  kReadFailed,
  kWriteFailed,
  kAmbiguous,  // two end records, each with a central directory that checks out
};

struct Result {
  Status status = Status::kOk;
  int system_error = 0;  // the errno beside the failure, 0 when none
  std::string detail;    // what in particular was wrong, for the message
};

/// The end of central directory record that was accepted.
struct EndRecord {
  std::uint64_t offset = 0;        // of its signature in the file
  std::uint16_t comment_size = 0;  // its comment length field
  std::uint64_t padding_size = 0;  // bytes after the comment: padding or a stopped write's
  std::uint64_t prefix_size = 0;   // data in front (a stub) that the offsets do not count
  std::uint64_t entry_count = 0;
  bool zip64 = false;  // the central directory was found through the ZIP64 records
};

/// Reads exactly `out.size()` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

/// Finds the archive's end record among the signatures in the last 64 KiB and a little
/// more of a file of `file_size` bytes. A candidate counts when its central directory
/// checks out entry by entry and ends right before it (or before the ZIP64 records that
/// point to it); one that lies inside another's entries or comment is not the end, and
/// two that remain are refused as kAmbiguous. The end's comment length must fit the bytes
/// after it, and what follows the comment may only be NUL or Ctrl-Z padding or, where
/// `resumed` is given, the bytes of that comment at their own positions (what a stopped
/// write of it leaves). Returns kOk and fills `found`, or kNotZip, kDamaged, kSpanned,
/// kAmbiguous or kReadFailed; with no candidate that counts, the failure describes the
/// one nearest the end of the file.
Result FindEndRecord(std::uint64_t file_size, const ReadAt& read_at, EndRecord& found,
                     std::span<const std::uint8_t> resumed = {});

/// kOk for a comment that may be stored, else kCommentTooLong or kCommentHasSignature.
Result CheckComment(std::span<const std::uint8_t> comment);

/// One host operation of a comment write.
struct WriteStep {
  enum class Kind : std::uint8_t { kWrite, kTruncate, kFlush };
  Kind kind = Kind::kWrite;
  std::uint64_t offset = 0;         // kWrite: where the bytes go
  std::vector<std::uint8_t> bytes;  // kWrite
  std::uint64_t size = 0;           // kTruncate: the new file size
};

/// The steps that turn the end of an archive from `current` into `target`: both are the
/// bytes from the length field of the end record at `record_offset` to the end of the
/// file (length field, comment, anything after it). The writes between two flushes may
/// reach the disk in any order and in sector pieces; a write that extends the file lands
/// with its size. Every state stays one in which the length field counts no more bytes
/// than there are and what follows the comment is padding or target bytes in their place,
/// and a flush stands only where some state needs one:
/// - same length: the bytes and the cut, no flush;
/// - longer: the bytes (extending the file), a flush, the length field and the cut;
/// - shorter: the bytes with zeros over the rest of the old comment, a flush, the length
///   field, a flush, the cut (the cut may land before the length field otherwise);
/// - a length field across a sector boundary whose torn value could count bytes that are
///   not there: its two bytes in turn, with a flush between.
/// Bytes already in place are not written again; since they may be a stopped run's writes
/// not yet on disk, a plan that finds them flushes before its length field or cut.
std::vector<WriteStep> PlanCommentWrite(std::uint64_t record_offset,
                                        std::span<const std::uint8_t> current,
                                        std::span<const std::uint8_t> target);

/// How many flushes a plan holds.
int FlushCount(std::span<const WriteStep> plan);

/// Called after each step of the write is made, with the step. Lets a test record the
/// write or stop the edit there.
using StepHook = std::function<void(const WriteStep& step)>;

/// Replaces the comment of the archive at `host_path` with `comment`, byte for byte,
/// holding an exclusive lock on it meanwhile. An archive whose comment already equals it
/// is not written (padding behind it is cut). `keep_mtime` restores the access and
/// modification times after writing. A failure leaves the archive as it was: a failed
/// write is undone before returning. `flushes`, when given, receives the flush count.
Result ReplaceComment(const std::string& host_path, std::span<const std::uint8_t> comment,
                      bool keep_mtime, const StepHook& after_step = {}, int* flushes = nullptr);

/// Checks the end records of the archive at `host_path` under a shared lock; writes nothing.
Result CheckArchive(const std::string& host_path);

/// The failure as one line of text, without a line end.
std::string Describe(const Result& result);

}  // namespace zipcomment
