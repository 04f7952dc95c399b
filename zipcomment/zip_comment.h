// The end records of a ZIP archive, and the in-place replacement of the archive comment.
//
// Only the tail of the archive is read (the end record, its comment, what follows it and
// the ZIP64 records) and the central directory it points to, and only the comment, its
// length field, data after the comment that moves with it and the file's end are written,
// so the cost does not grow with the size of the archive's data. The write is planned so
// that a power loss at any moment leaves an archive that every reader reads and that a
// re-run of the same edit finishes (see PlanCommentWrite and PlanTrailingMove). The edit is
// decided whole by Prepare, which writes nothing (kelvo --check asks it too), and made by
// Apply.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <array>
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
// libarchive, behind bsdtar, looks for the end record only in the last 16 KiB of the file,
// and not at that window's first byte: the record, its comment and anything after it must
// take no more than this.
inline constexpr std::uint64_t kLibarchiveReach = 16 * 1024 - 1;
/// The longest comment, counting the data after it, whose end record bsdtar still finds.
inline constexpr std::uint64_t kLongestCommentBsdtarFinds = kLibarchiveReach - kEndRecordSize;

/// What bsdtar loses of an archive whose end record it cannot find, reading it as a stream
/// from its start (what only the central directory holds).
enum StreamLoss : std::uint8_t {
  kLosesModes = 1,     // entries' permissions and types, but for the default ones
  kLosesSymlinks = 2,  // a symbolic link becomes a file holding the target's name
  kLosesSizes = 4,     // an entry whose sizes follow its data is listed with size 0
  kLosesAll = 8,       // data in front of the first entry: not read at all
};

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
  kAmbiguous,          // two end records, each with a central directory that checks out
  kNoRoomToMove,       // data after the comment that cannot move while every reader reads it
  kMaySpellSignature,  // a write stopped part way could leave "PK\5\6" after the comment
  kMayCompleteRecord,  // a signature the file's end cuts short would gain a whole record
  kNotOwner,           // another user's archive, whose date only its owner could keep
};

struct Result {
  Status status = Status::kOk;
  int system_error = 0;  // the errno beside the failure, 0 when none
  std::string detail;    // what in particular was wrong, for the message
};

/// The end of central directory record that was accepted.
struct EndRecord {
  std::uint64_t offset = 0;           // of its signature in the file
  std::uint16_t comment_size = 0;     // its comment length field
  std::uint64_t padding_size = 0;     // bytes after the comment that go: padding, a stopped write's
  std::uint64_t trailing_size = 0;    // data after the comment that stays (another program's)
  std::uint64_t trailing_offset = 0;  // where that data stands whole
  bool moving = false;            // a stopped move of that data: its copy and a note end the file
  std::uint64_t copy_offset = 0;  // where that move's copy stands, 0 for none
  bool copy_whole = false;        // the copy holds the data (else it is to be made again)
  std::uint16_t move_from = 0;    // the two lengths the move's note names
  std::uint16_t move_to = 0;
  std::uint64_t prefix_size = 0;  // data in front (a stub) that the offsets do not count
  std::uint64_t entry_count = 0;
  bool zip64 = false;              // the central directory was found through the ZIP64 records
  std::uint8_t stream_losses = 0;  // StreamLoss bits of the entries, read as a stream
};

/// Reads exactly `out.size()` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

/// Finds the archive's end record among the signatures in the last 64 KiB and a little
/// more of a file of `file_size` bytes. A candidate counts when its central directory
/// checks out entry by entry and ends right before it (or before the ZIP64 records that
/// point to it); one that lies inside another's entries is not the end, and two that remain
/// (one inside another's comment too) are refused as kAmbiguous. The end's comment length
/// must fit the bytes after it. What follows the comment is padding to drop when it is all
/// NUL or Ctrl-Z or, where `resumed` is given, the bytes of that comment at their own
/// positions (what a stopped write of it leaves); a stopped move's copy and note (see
/// PlanTrailingMove); or else data to keep, which must hold no end record signature and
/// fit with the comment in 65,535 bytes. Returns kOk and fills `found`, or kNotZip,
/// kDamaged, kSpanned, kAmbiguous or kReadFailed; with no candidate that counts, the failure
/// describes the one nearest the end of the file.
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
/// - same length: the bytes and the cut, no flush (data kept after the comment stays put);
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

/// The steps that give an archive with data after its comment (`kept` bytes, the end of
/// `target`) a comment of another length, moving that data. `current` and `target` are as
/// for PlanCommentWrite; `copy_at`, where not npos, is the image position of a stopped
/// move's copy of the data (whole or torn) whose note serves this edit too, else a copy goes
/// after image position `from` (where the data ends) and the target's end. Every prefix of
/// every step leaves the data whole somewhere a re-run finds it:
/// - the move's note (see move_note.h), written past the end of the file, then the copy
///   into the hole before it, and a flush; a copy that stands is written again only where
///   it is torn;
/// - the comment and the data in their new places, and the length field (its two bytes in
///   turn where a torn value could reach into the copy); a flush;
/// - the cut that drops the copy and its note.
std::vector<WriteStep> PlanTrailingMove(std::uint64_t record_offset,
                                        std::span<const std::uint8_t> current,
                                        std::span<const std::uint8_t> target, std::size_t kept,
                                        std::size_t copy_at, std::size_t from);

/// True when `plan`, stopped at some moment, could leave an end record signature after the
/// length field that `current` does not hold: in the file between two flushes, where a
/// written sector meets one not yet written, or where a write stopped inside meets the old
/// bytes after it. Readers would take it for the archive's end.
bool MaySpellSignature(std::uint64_t record_offset, std::span<const std::uint8_t> current,
                       std::span<const WriteStep> plan);

/// How many flushes a plan holds.
int FlushCount(std::span<const WriteStep> plan);

/// Called after each step of the write is made, with the step. Lets a test record the
/// write or stop the edit there.
using StepHook = std::function<void(const WriteStep& step)>;

/// What a comment write did, beyond its result.
struct Outcome {
  int flushes = 0;
  std::uint64_t end_size = 0;  // from the end record's signature to the end of the file
  // StreamLoss bits: what bsdtar will not read of the archive after the new comment, since
  // it will not find the end record; 0 when it reads the archive as before.
  std::uint8_t bsdtar_losses = 0;
};

/// The whole edit, decided: whether it may be made, the steps, and how to undo them.
struct Prepared {
  Result result;  // kOk when Apply may write
  std::uint64_t record_offset = 0;
  std::vector<std::uint8_t> current;  // the file from the length field on, as found
  std::vector<WriteStep> steps;       // empty: nothing to write
  Outcome outcome;
  bool keep_mtime = false;
  std::array<timespec, 2> times = {};  // the archive's access and modification times
};

/// Decides the edit that gives the archive open on `fd` (described by `info`) the comment
/// `comment`, reading only; the descriptor may be read-only. Refuses, in result, what the
/// comment write refuses: the archive, data that cannot move, a date that could not be
/// kept, a write that could spell the end record signature. The caller has checked the
/// comment itself (CheckComment).
Prepared Prepare(int fd, const struct stat& info, std::span<const std::uint8_t> comment,
                 bool keep_mtime);

/// Makes the prepared edit on `fd`, opened for writing and locked. A failed step is undone
/// before returning. Stops (SIGTERM, SIGHUP, SIGINT) are the caller's to hold.
Result Apply(int fd, const Prepared& prepared, const StepHook& after_step = {});

/// Opens the archive for writing under an exclusive lock (refusing what may not be
/// written), prepares and applies the edit. An archive whose comment already equals it is
/// not written (padding behind it is cut). Data after the old comment follows the new one.
/// `keep_mtime` restores the access and modification times after writing. A failure
/// leaves the archive as it was. `outcome`, when given, is filled on success.
Result ReplaceComment(const std::string& host_path, std::span<const std::uint8_t> comment,
                      bool keep_mtime, const StepHook& after_step = {}, Outcome* outcome = nullptr);

/// What ReplaceComment would do, found on the archive opened read-only under a shared lock
/// (the refusals of opening it for writing included): writes nothing.
Prepared PrepareReadOnly(const std::string& host_path, std::span<const std::uint8_t> comment,
                         bool keep_mtime);

/// The warning line's text after "ARCHIVE: warning: " for an edit whose outcome leaves
/// bsdtar reading the archive worse; empty when it reads it as before.
std::string BsdtarWarning(const Outcome& outcome);

/// Checks the end records of the archive at `host_path` under a shared lock; writes nothing.
Result CheckArchive(const std::string& host_path);

/// The failure as one line of text, without a line end.
std::string Describe(const Result& result);

}  // namespace zipcomment
