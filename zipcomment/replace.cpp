// The replace: the archive opened and locked, the edit decided whole (Prepare), then made
// (Apply), and what the edit's refusals and warnings say.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/inspect.h"
#include "platform/sharing.h"
#include "platform/trust.h"
#include "zipcomment/end_record.h"
#include "zipcomment/move_note.h"
#include "zipcomment/records.h"
#include "zipcomment/zip_comment.h"

namespace zipcomment {
namespace {

// errno is read before anything else can change it.
Result FailErrno(Status status, const char* detail) {
  const int error = errno;
  return Fail(status, detail, error);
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

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whose file it is and how it may be written, for a refusal: by user name, as the sysop
// changes it. `readable` is false where the user may not even read it.
Result ReadOnly(const struct stat& info, int system_error, bool readable = true) {
  const std::string user = platform::UserName();
  const std::string owner = platform::UserNameOf(info.st_uid);
  const std::string what = "(owner " + owner + ", mode " + ModeText(info.st_mode) + ")";
  if (platform::host_files::IsReadOnlyMode(info.st_mode)) {
    return Fail(Status::kReadOnly,
                "it has no write permission at all " + what +
                    ", which DOS takes for the read-only attribute: clear it (chmod u+w)");
  }
  if (system_error == EROFS) {
    return Fail(Status::kReadOnly,
                "its file system is mounted read-only " + what + ": mount it read-write");
  }
  const std::string may = readable ? "write" : "read and write";
  return Fail(Status::kReadOnly, "user " + user + " may not " + may + " it " + what + ": give " +
                                     user + " " + may + " permission, or run as " + owner);
}

enum class OpenFor : std::uint8_t {
  kWrite,       // the edit itself: read and write, an exclusive lock
  kCheckWrite,  // what the edit would meet, opened read-only: a shared lock
  kRead,        // the end records only: a shared lock
};

// Opens the archive and takes its lock: exclusive for a writer, shared for a reader.
// The lock is flock(2), which util-linux `flock -x FILE command` takes and which the
// platform layer takes (shared) on every open. On local file systems flock and fcntl
// locks do not see each other; the platform's sharing locks are fcntl ones, and the
// flock it also takes is what keeps us out while it has the file open.
Result OpenArchive(const std::string& host_path, OpenFor purpose, platform::Fd& archive,
                   struct stat& info) {
  const bool writes = purpose == OpenFor::kWrite;
  // No symlink at the last component: the write would land wherever it points. Without
  // blocking: a FIFO opens at once and is refused below.
  const int flags = (writes ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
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
        if (purpose != OpenFor::kRead && lstat(host_path.c_str(), &info) == 0) {
          const bool readable =
              faccessat(AT_FDCWD, host_path.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
          return ReadOnly(info, error, readable);
        }
        return Fail(Status::kReadOnly, {}, error);
      default:
        return Fail(Status::kReadFailed, "open", error);
    }
  }
  if (fstat(archive.Get(), &info) != 0) return FailErrno(Status::kReadFailed, "stat");
  if (!S_ISREG(info.st_mode)) return Fail(Status::kNotRegularFile);
  // The DOS read-only attribute; root could still write, DOS has no super-user.
  if (purpose != OpenFor::kRead && platform::host_files::IsReadOnlyMode(info.st_mode)) {
    return ReadOnly(info, 0);
  }
  // What opening it for writing would meet, asked without opening it so.
  if (purpose == OpenFor::kCheckWrite &&
      faccessat(AT_FDCWD, host_path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return ReadOnly(info, errno);
  }
  if (flock(archive.Get(), (writes ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Fail(Status::kLocked) : FailErrno(Status::kLocked, "");
  }
  return {};
}

Result LocateInFile(int fd, std::uint64_t file_size, std::vector<std::uint8_t>& tail,
                    std::uint64_t& tail_start, EndRecord& found,
                    const std::span<const std::uint8_t>* resumed) {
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

// The image `current` after the first `count` steps of `plan`, made as written.
std::vector<std::uint8_t> ImageAfter(std::uint64_t base, std::span<const std::uint8_t> current,
                                     std::span<const WriteStep> plan, std::size_t count) {
  std::vector<std::uint8_t> image(current.begin(), current.end());
  for (std::size_t i = 0; i < count && i < plan.size(); ++i) {
    const WriteStep& step = plan[i];
    if (step.kind == WriteStep::Kind::kWrite) {
      const auto at = static_cast<std::size_t>(step.offset - base);
      if (image.size() < at + step.bytes.size()) image.resize(at + step.bytes.size(), 0);
      std::ranges::copy(step.bytes, image.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (step.kind == WriteStep::Kind::kTruncate) {
      image.resize(static_cast<std::size_t>(step.size - base));
    }
  }
  return image;
}

// A signature too near the file's end for a whole record after it counts for nothing now. A
// write past the end would give it one, and an edit stopped there would leave two ends.
bool GrowsOverCutRecord(std::uint64_t file_size, std::span<const std::uint8_t> tail,
                        std::uint64_t tail_start, std::span<const WriteStep> plan) {
  const bool grows = std::ranges::any_of(plan, [&](const WriteStep& step) {
    return step.kind == WriteStep::Kind::kWrite && step.offset + step.bytes.size() > file_size;
  });
  const std::uint64_t cut_short =
      file_size - std::min<std::uint64_t>(file_size, kEndRecordSize - 1);
  return grows && cut_short >= tail_start &&
         HoldsSignature(tail.subspan(static_cast<std::size_t>(cut_short - tail_start)));
}

}  // namespace

Result CheckComment(std::span<const std::uint8_t> comment) {
  if (comment.size() > kMaxCommentSize) return Fail(Status::kCommentTooLong);
  // The signature may also start in the length field just before the comment; a NUL, in no
  // signature, stands for what a short comment lacks.
  std::array<std::uint8_t, 2 + kSignatureSize - 1> joined = {
      static_cast<std::uint8_t>(comment.size() & 0xFF),
      static_cast<std::uint8_t>(comment.size() >> 8)};
  std::copy_n(comment.begin(), std::min(comment.size(), joined.size() - 2), joined.begin() + 2);
  return HoldsSignature(joined) || HoldsSignature(comment) ? Fail(Status::kCommentHasSignature)
                                                           : Result{};
}

Prepared Prepare(int fd, const struct stat& info, std::span<const std::uint8_t> comment,
                 bool keep_mtime) {
  Prepared prepared;
  prepared.keep_mtime = keep_mtime;
  prepared.times = {info.st_atim, info.st_mtim};
  Result& result = prepared.result;
  // Only the archive's owner (or root) may set its date back: an archive that may be written
  // but whose date could not be kept is refused before anything is written, not left with
  // a new comment and a new date.
  if (keep_mtime && geteuid() != 0 && geteuid() != info.st_uid) {
    const std::string user = platform::UserName();
    const std::string owner = platform::UserNameOf(info.st_uid);
    result = Fail(Status::kNotOwner, "it belongs to " + owner + " (mode " + ModeText(info.st_mode) +
                                         "), and only its owner can keep its date: run as " +
                                         owner + ", or make " + user + " its owner");
    return prepared;
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_start = 0;
  EndRecord found;
  result = LocateInFile(fd, file_size, tail, tail_start, found, &comment);
  if (result.status != Status::kOk) return prepared;
  prepared.record_offset = found.offset;
  const std::uint64_t base = found.offset + kCommentLengthOffset;

  // From the length field on: the end record lies in the tail, and the three bytes before
  // its length field too.
  const auto length_index = static_cast<std::size_t>(base - tail_start);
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
      result = Fail(Status::kCommentHasSignature);
      return prepared;
    }
  }
  const std::span<const std::uint8_t> current = std::span(tail).subspan(length_index);
  prepared.current.assign(current.begin(), current.end());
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
    if (comment.size() + kept > kMaxCommentSize) {
      result = Fail(Status::kCommentTooLong, with_data);
      return prepared;
    }
    if (HoldsSignature(target)) {
      result = Fail(Status::kCommentHasSignature, with_data);
      return prepared;
    }
  }
  const auto reach = [](std::size_t image_size) {
    return kCommentLengthOffset + image_size;  // from the end record's signature
  };
  // What bsdtar would not read of the archive if it did not find the end record: a stream
  // read from the start reads the entries of an archive that begins with one, losing what
  // only the central directory holds; an archive of no entries reads as before. Asked only
  // where the end record could leave bsdtar's reach (the archive's head is one more read).
  std::uint8_t losses_out_of_reach = 0;
  if (kept > 0 || reach(target.size()) > kLibarchiveReach) {
    std::array<std::uint8_t, kSignatureSize> head = {};
    const bool head_read = ReadAll(fd, head, 0);
    losses_out_of_reach = kLosesAll;
    if (head_read && HasSignature(head, kLocalHeaderSignature)) {
      losses_out_of_reach = found.stream_losses;
    } else if (found.entry_count == 0 && found.offset == 0) {
      losses_out_of_reach = 0;
    }
  }
  prepared.outcome.end_size = reach(target.size());
  prepared.outcome.bsdtar_losses =
      reach(target.size()) > kLibarchiveReach ? losses_out_of_reach : 0;
  if (std::ranges::equal(old_comment, comment) && found.padding_size == 0) return prepared;

  const bool moves = kept > 0 && (found.moving || found.comment_size != comment.size());
  // A stopped move's copy and note serve where they stand when the comment would not write
  // over them and the note names this comment's length too (a note is never written over:
  // torn, it would name nothing); else a new copy and note go after the data.
  const bool reuse = found.copy_offset != 0 && found.copy_offset - base >= target.size() &&
                     (found.move_from == comment.size() || found.move_to == comment.size());
  const std::size_t copy_at =
      reuse ? static_cast<std::size_t>(found.copy_offset - base) : std::string::npos;
  const std::size_t from = found.moving && found.copy_offset == 0
                               ? static_cast<std::size_t>(found.trailing_offset + kept - base)
                               : current.size();
  prepared.steps = moves ? PlanTrailingMove(found.offset, current, target, kept, copy_at, from)
                         : PlanCommentWrite(found.offset, current, target);
  if (moves) {
    // Every state of the move must stay where each reader looks for the end record, as far
    // as the archive before it is: bsdtar's 16 KiB where it finds the end record now and
    // would not read every entry's data without it (the modes it would lose for a moment,
    // a re-run gives back).
    std::size_t peak = current.size();
    for (const WriteStep& step : prepared.steps) {
      if (step.kind == WriteStep::Kind::kWrite) {
        peak = std::max(peak, static_cast<std::size_t>(step.offset - base) + step.bytes.size());
      }
    }
    const bool bsdtar_needs_reach = (losses_out_of_reach & (kLosesAll | kLosesSymlinks)) != 0 &&
                                    reach(current.size()) <= kLibarchiveReach;
    const std::string bytes =
        std::to_string(kept) + " bytes, whose copy would take the end record ";
    if (peak - 2 > kMaxCommentSize) {
      result = Fail(Status::kNoRoomToMove,
                    bytes + "more than 65,535 bytes from the comment's start to the file's end");
    } else if (bsdtar_needs_reach && reach(peak) > kLibarchiveReach) {
      result = Fail(Status::kNoRoomToMove, bytes + "out of bsdtar's last 16 KiB");
    }
    if (result.status != Status::kOk) {
      prepared.steps.clear();
      return prepared;
    }
  }
  if (MaySpellSignature(found.offset, current, prepared.steps)) {
    result = Fail(Status::kMaySpellSignature);
    prepared.steps.clear();
    return prepared;
  }
  if (GrowsOverCutRecord(file_size, tail, tail_start, prepared.steps)) {
    result = Fail(Status::kMayCompleteRecord);
    prepared.steps.clear();
    return prepared;
  }
  prepared.outcome.flushes = FlushCount(prepared.steps);
  return prepared;
}

Result Apply(int fd, const Prepared& prepared, const StepHook& after_step) {
  if (prepared.result.status != Status::kOk) return prepared.result;
  const std::span<const WriteStep> plan = prepared.steps;
  std::size_t done = 0;
  Result result = Run(fd, plan, after_step, done);
  if (result.status != Status::kOk) {
    // Back from what may now stand, the failed step taken as made: whatever of it did not
    // land is already as it was.
    const std::uint64_t base = prepared.record_offset + kCommentLengthOffset;
    const std::vector<std::uint8_t> made = ImageAfter(base, prepared.current, plan, done + 1);
    const std::vector<WriteStep> undo =
        PlanCommentWrite(prepared.record_offset, made, prepared.current);
    std::size_t undone = 0;
    if (Run(fd, undo, {}, undone).status != Status::kOk) {
      result.detail += ", and undoing it failed";
    }
  }
  if (!plan.empty() && (prepared.keep_mtime || result.status != Status::kOk)) {
    if (futimens(fd, prepared.times.data()) != 0 && result.status == Status::kOk) {
      return FailErrno(Status::kWriteFailed, "date (the comment is written)");
    }
  }
  return result;
}

Result ReplaceComment(const std::string& host_path, std::span<const std::uint8_t> comment,
                      bool keep_mtime, const StepHook& after_step, Outcome* outcome) {
  Result result = CheckComment(comment);
  if (result.status != Status::kOk) return result;
  platform::Fd archive;
  struct stat info = {};
  result = OpenArchive(host_path, OpenFor::kWrite, archive, info);
  if (result.status != Status::kOk) return result;
  const Prepared prepared = Prepare(archive.Get(), info, comment, keep_mtime);
  result = Apply(archive.Get(), prepared, after_step);
  if (result.status == Status::kOk && outcome != nullptr) *outcome = prepared.outcome;
  return result;
}

Prepared PrepareReadOnly(const std::string& host_path, std::span<const std::uint8_t> comment,
                         bool keep_mtime) {
  Prepared prepared;
  prepared.result = CheckComment(comment);
  if (prepared.result.status != Status::kOk) return prepared;
  platform::Fd archive;
  struct stat info = {};
  prepared.result = OpenArchive(host_path, OpenFor::kCheckWrite, archive, info);
  if (prepared.result.status != Status::kOk) return prepared;
  return Prepare(archive.Get(), info, comment, keep_mtime);
}

Result CheckArchive(const std::string& host_path) {
  platform::Fd archive;
  struct stat info = {};
  Result result = OpenArchive(host_path, OpenFor::kRead, archive, info);
  if (result.status != Status::kOk) return result;
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_start = 0;
  EndRecord found;
  return LocateInFile(archive.Get(), static_cast<std::uint64_t>(info.st_size), tail, tail_start,
                      found, nullptr);
}

std::string BsdtarWarning(const Outcome& outcome) {
  const std::uint8_t losses = outcome.bsdtar_losses;
  if (losses == 0) return {};
  const std::string size = std::to_string(outcome.end_size - kEndRecordSize);
  const std::string why =
      "it looks for the end record only in the last 16 KiB, and the comment "
      "and what follows it take " +
      size + " bytes";
  if ((losses & kLosesAll) != 0) {
    return "bsdtar (libarchive) will not read this archive: with data in front of its first "
           "entry, " +
           why;
  }
  std::vector<std::string> lost;
  if ((losses & kLosesModes) != 0) lost.emplace_back("the entries' modes (permissions)");
  if ((losses & kLosesSymlinks) != 0) {
    lost.emplace_back("its symbolic links (each becomes a file holding the target's name)");
  }
  if ((losses & kLosesSizes) != 0) {
    lost.emplace_back("the sizes of entries whose sizes follow their data (listed as 0)");
  }
  std::string list;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
  }
  return "bsdtar (libarchive) will read this archive as a stream from its start, without " + list +
         ": " + why;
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
          "the old and the new bytes could spell the end record signature PK\\5\\6 where "
          "they meet, if the write stopped part way";
      break;
    case Status::kMayCompleteRecord:
      text =
          "the end record signature PK\\5\\6 near the end of the file would become a second "
          "end record if the file grew and the write stopped part way";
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
    case Status::kNotOwner:
      text = "archive of another user";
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
