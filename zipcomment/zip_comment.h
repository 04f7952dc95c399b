// The end records of a ZIP archive, and the in-place replacement of the archive comment.
//
// Only the tail of the archive is read (the end record, its comment, transfer padding and
// the ZIP64 records) and only the comment and its length field are written, so the cost
// does not grow with the archive's size. The write order keeps the length field no larger
// than the comment bytes present at every moment, so a reader that searches backwards for
// the end record finds every entry whenever the process stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zipcomment {

inline constexpr std::size_t kEndRecordSize = 22;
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
  kNotRegularFile,  // a directory, device, FIFO or symbolic link
  kReadOnly,        // no host write bit (refused as root too) or no write permission
  kLocked,          // another process holds a lock on the archive
  kReadFailed,
  kWriteFailed,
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
  std::uint64_t padding_size = 0;  // Ctrl-Z and NUL bytes after the comment
  std::uint64_t prefix_size = 0;   // data in front (a stub) that the offsets do not count
  std::uint64_t entry_count = 0;
  bool zip64 = false;  // the central directory was found through the ZIP64 records
};

/// Reads exactly `out.size()` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

/// Finds the last end record, searching backwards from the end of a file of `file_size`
/// bytes, whose comment length matches the bytes after it (followed by nothing or by
/// padding only) and that a central directory ends right before, directly or through the
/// ZIP64 records. Returns kOk and fills `found`, or kNotZip, kDamaged, kSpanned or
/// kReadFailed; a failure describes the candidate nearest the end of the file.
Result FindEndRecord(std::uint64_t file_size, const ReadAt& read_at, EndRecord& found);

/// kOk for a comment that may be stored, else kCommentTooLong or kCommentHasSignature.
Result CheckComment(std::span<const std::uint8_t> comment);

/// Called after each write step once it is on disk, with its number from 1: for a comment
/// no longer than the old one, the comment bytes, the length field and the cut; for a
/// longer one, the room made with zeros, the length field, the comment bytes and the cut.
/// A step that would change nothing is left out. Lets a test stop the edit there.
using StepHook = std::function<void(int step)>;

/// Replaces the comment of the archive at `host_path` with `comment`, byte for byte,
/// holding an exclusive lock on it meanwhile. An archive whose comment already equals it
/// is not written. `keep_mtime` restores the access and modification times after writing.
/// A failure leaves the archive as it was: a failed write is undone before returning.
Result ReplaceComment(const std::string& host_path, std::span<const std::uint8_t> comment,
                      bool keep_mtime, const StepHook& after_step = {});

/// Checks the end records of the archive at `host_path` under a shared lock; writes nothing.
Result CheckArchive(const std::string& host_path);

/// The failure as one line of text, without a line end.
std::string Describe(const Result& result);

}  // namespace zipcomment
