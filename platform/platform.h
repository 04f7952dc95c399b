// The operating-system and console services the logic relies on, in DOS terms, on a
// Linux host. This is the only module that touches the OS or the terminal; above it
// nothing sees a host path, errno or a file descriptor.
//
// Every operation that takes a path cuts it to its first 79 characters first.
// Errors are DOS error codes, 0 for success (see the constants below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bounded_text.h"

namespace platform {

// DOS error codes.
inline constexpr int kOk = 0;
inline constexpr int kFileNotFound = 2;      // no such file
inline constexpr int kPathNotFound = 3;      // a directory on the way is missing
inline constexpr int kTooManyOpenFiles = 4;  // out of descriptors
inline constexpr int kAccessDenied = 5;   // permission, read-only, a directory, a sharing conflict
inline constexpr int kInvalidHandle = 6;  // an operation on a file that is not open
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kBadFormat = 11;         // a program that cannot be started as it is
inline constexpr int kUnknownFailure = 31;    // a host error that has no DOS counterpart
inline constexpr int kSharingViolation = 32;  // extended error only: refused by another holder
inline constexpr int kDiskWriteShort = 101;   // a write stored fewer bytes than asked (disk full)
inline constexpr int kDeviceErrorBase = 150;  // 150 + critical-error code of a device failure
inline constexpr int kGeneralFailure = 162;   // device failure 12: an I/O error

inline constexpr std::size_t kPathMax = 79;

// Attribute bits of a directory entry.
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;
inline constexpr std::uint8_t kAttrAnyEntry = 0x3F;

/// Records the command line and sets up the console. The first call of main.
void Init(int argc, char** argv);

// ---- Environment and command line ----------------------------------------------------

/// The value of the variable whose name is `name` folded to upper case (a to z) and cut
/// to 31 characters; empty when there is none.
Text255 EnvValue(std::string_view name);
/// The number of words of the command tail (split at runs of bytes 0 to 32, no quoting).
int ArgumentCount();
/// Word `index` of the command tail; index 0 is this program's own path on its DOS drive;
/// empty past the last word.
Text255 ProgramArgument(int index);
/// The name itself, then each directory of the ";"-separated list with "\" put between;
/// the first candidate that exists and is not a directory, as built; else empty.
Text79 SearchFile(std::string_view name, std::string_view directory_list);

// ---- Directories and attributes ------------------------------------------------------

struct DirEntry {
  Text12 name;  // 8.3, upper case, no directory part
  std::uint8_t attributes = 0;
};
/// Calls `visit` for each entry of one directory matching the pattern (wildcards "*" and
/// "?" in the last component) and the attribute mask, in directory order, until `visit`
/// returns false. Returns 0 when at least one entry was given, else the DOS code
/// (2 no match, 3 no such directory, 18 no more files).
/// With kNameOnly and a mask that lets every kind of entry through, nothing beyond the
/// names is read and `attributes` is 0: for callers that only want the names.
enum class EntryDetail : std::uint8_t { kAttributes, kNameOnly };
int FindEntries(std::string_view pattern, std::uint8_t mask,
                const std::function<bool(const DirEntry&)>& visit,
                EntryDetail detail = EntryDetail::kAttributes);
/// True when a wildcard search (or HiddenEntries) of this process, under a locale that is not
/// UTF-8, read a host name beyond ASCII in the folder it searched: dosemu2 then shows such names
/// unlike KELVO (see LocaleIsUtf8).
bool SearchSawNamesBeyondAscii();
/// Holds the entry that the last wildcard search of its directory showed under this
/// path's name: until the next call, this program and the programs it starts find that
/// entry under the name, whatever has come into the directory since (a newcomer that would
/// take the name over, or an entry gone, changes nothing). Any other path lets go.
void HoldName(std::string_view dos_path);
int GetAttributes(std::string_view name, std::uint8_t& attributes);
int SetAttributes(std::string_view name, std::uint8_t attributes);
/// Deletes one file (not a directory).
int EraseFile(std::string_view name);
/// What tells one state of a file from another: the entry at the name, its size and its
/// times of change. Equal stamps are the same file with the same content, but for a write
/// within the host clock's tick that keeps the size.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
/// The stamp of a regular file (a link followed); 2 when there is none, 5 when the name is
/// no regular file.
int GetFileStamp(std::string_view name, FileStamp& stamp);
/// The path stays the same for the rest of the run: its lookup is taken once, and each
/// later one is a single look that it still leads to the same entry (dos_path.h, Keep).
void KeepResolved(std::string_view name);

// ---- Files ---------------------------------------------------------------------------

enum class Access : std::uint8_t { kRead = 0, kWrite = 1, kReadWrite = 2 };
enum class Sharing : std::uint8_t {
  kCompatibility = 0,
  kDenyAll = 1,
  kDenyWrite = 2,
  kDenyRead = 3,
  kDenyNone = 4,
};
/// The DOS open mode byte: access + 16 x sharing.
constexpr std::uint8_t OpenMode(Access access, Sharing sharing) {
  return static_cast<std::uint8_t>(static_cast<int>(access) + 16 * static_cast<int>(sharing));
}

/// Why the last failed file operation failed, in finer terms than its code: 32 when an
/// open was refused because another process holds the file, else the code itself.
int ExtendedError();

// The descriptors behind an open file. Its fields are the platform's own.
struct HostHandle {
  int fd = -1;       // the file itself
  int lock_fd = -1;  // a read descriptor that holds the sharing locks of a write-only open
  bool is_device = false;
  bool is_std = false;  // standard input or output: never closed
};

/// A text file of lines. Its fields are the platform's own; callers only pass it along.
struct TextFile {
  static constexpr std::size_t kBufferSize = 4096;
  HostHandle handle;
  bool open = false;
  bool writing = false;
  std::size_t position = 0;  // next byte of buffer to read
  std::size_t filled = 0;    // bytes in buffer
  bool host_end = false;     // the host reported end of file
  std::array<char, kBufferSize> buffer{};
};

/// Opens an existing text file for reading (compatibility sharing). The empty name is
/// standard input.
int OpenTextRead(TextFile& file, std::string_view name);
/// Creates the file, or empties an existing one, for writing. Never writes through a
/// symlink. The empty name is standard output.
int CreateText(TextFile& file, std::string_view name);
/// Creates the file only when no entry of that name exists (else 5).
int CreateNewText(TextFile& file, std::string_view name);
/// Opens an existing text file read-write (compatibility sharing) to write at its end; a
/// Ctrl-Z within the last 128 bytes of a disk file first cuts the file at the first such
/// byte. The empty name is standard output.
int AppendText(TextFile& file, std::string_view name);
/// Reads up to a CR, a Ctrl-Z or `max` bytes into `line`, then skips through the CR and
/// one LF right after it. A Ctrl-Z stays unread; a bare LF is an ordinary byte.
int ReadLine(TextFile& file, char* line, std::size_t max, std::size_t& length);
template <std::size_t Max>
int ReadLine(TextFile& file, BoundedText<Max>& line) {
  std::size_t length = 0;
  int code = ReadLine(file, line.MutableData(), Max, length);
  line.SetLength(length);
  return code;
}
/// `at_end` is true at the end of the file and in front of a Ctrl-Z.
int AtEndOfText(TextFile& file, bool& at_end);
/// Writes the text and CR LF.
int WriteLine(TextFile& file, std::string_view text);
/// Writes out what is buffered and closes; 101 when the disk took fewer bytes.
int CloseText(TextFile& file);

/// A file of fixed-size records.
struct RecordFile {
  HostHandle handle;
  bool open = false;
  std::size_t record_size = 1;
};
/// Opens an existing file; `mode` is the DOS open mode byte (see OpenMode).
int OpenRecordFile(RecordFile& file, std::string_view name, std::size_t record_size,
                   std::uint8_t mode);
/// Reads up to `count` records; a short read is no error.
int ReadBlock(RecordFile& file, void* buffer, std::size_t count, std::size_t& records_read);
int CloseRecordFile(RecordFile& file);

// ---- Time ----------------------------------------------------------------------------

struct TimeOfDayValue {
  int hour = 0;  // 0 to 23
  int minute = 0;
  int second = 0;
  int hundredths = 0;  // 0 to 99
};
struct DateValue {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int weekday = 0;  // 0 = Sunday
};
TimeOfDayValue TimeOfDay();
DateValue CurrentDate();
/// Sleeps; what a wait uses between looks at the clock, so that it never spins.
void SleepMilliseconds(int duration_ms);

// ---- Child programs ------------------------------------------------------------------

/// Runs the program (a DOS path) with the command tail as its one argument, without a
/// host shell, and waits for it to end. 0 when it ran, else the code of why it could not
/// be started.
/// 11 when the program is there but what it needs to start is not (a script's interpreter).
int RunChild(std::string_view program, std::string_view tail);
/// The exit code of the child that the last RunChild ran: 0 to 255, or 128 + the signal
/// that ended it; -1 when none was started.
int ChildExitCode();

// ---- The terminal's character set ---------------------------------------------------

/// True when the locale's character set is UTF-8, read from its variables as the C library
/// reads them: the first of LC_ALL, LC_CTYPE and LANG that is set and not empty, its
/// character set after the "." ("C.UTF-8", "en_US.utf8"). Decided once, without setlocale.
bool LocaleIsUtf8();
/// The variable that decided it, as NAME=value, or "no LC_ALL, LC_CTYPE or LANG".
std::string LocaleSetting();
/// CP437 text in the locale's character set: each byte from 0x80 up as its character in
/// UTF-8 under a UTF-8 locale; as it stands under any other.
std::string LocaleText(std::string_view cp437);

// ---- Console -------------------------------------------------------------------------

/// Shows the CP437 text at the cursor in the current attribute, in the locale's character
/// set; never on standard output.
void ConsoleWrite(std::string_view text);
/// ConsoleWrite, then to the start of the next line; one write for the whole line.
void ConsoleWriteLine(std::string_view text);
/// Bytes written so far to the terminal, standard output and standard error, by this
/// program and by the children it was told of.
std::size_t OutputBytes();
/// Counts what a child program wrote there (it said how much), so that under dosemu2's unix
/// command this program, the one the emulator started, waits at its end until all of it
/// could reach the DOS screen.
void AddChildOutputBytes(std::size_t bytes);
/// The PC attribute byte for later output (at start: light grey on black, 0x07).
std::uint8_t TextAttribute();
void SetTextAttribute(std::uint8_t attribute);
bool IsMonochrome();
/// Clears the screen, cursor to the top left, attribute back to its start value, and asks
/// for 80 columns by 50 lines.
void SmallFontTextMode();
/// Sounds the speaker for the duration (silent at 18 Hz or less); lasts the duration.
void Tone(int frequency_hz, int duration_ms);

// ---- Run-time error report -----------------------------------------------------------

/// "Runtime error NNN at <location>." on standard output, then exit with the code.
[[noreturn]] void RunError(int code, std::string_view location);

// ---- The banner file's hold ---------------------------------------------------------

/// Takes the name of a file for this process against every other process of this program
/// that takes it: while another one holds it, waits (polling with sleeps; a wait of over
/// 10 s is said once on standard error), then keeps it until ReleaseFileName. One name at
/// a time. 0 once held; else the code of why there is nothing to hold, without waiting:
/// 3 its folder is missing, 5 the folder cannot be reached or its lock file is another
/// user's. A file system that keeps no such locks holds nothing and gives 0. While a name
/// is held, the programs this process starts read no file under it as their input but the
/// one this process created there (see HeldFileIsOurs).
int HoldFileName(std::string_view name);
/// False after HoldFileName of a file in a folder when no file has been created at the name,
/// in the folder held, since: the programs this process starts would then refuse it.
bool HeldFileIsOurs();
/// Why another user could replace what is in the folder that holds the file `name`: the
/// folder, or one on the way to it (a link included), belongs to another user than this
/// process's or root, or may be written by others without the sticky bit. Names the host
/// folder and how to mend it; empty when the folder is safe, missing, or `name` a device.
std::string UnsafeFolderWhy(std::string_view name);
/// Why the lock file beside the file `name` keeps every run from holding it: it is no file,
/// or belongs to another user. Empty when there is none, or it is this user's.
std::string ForeignLockWhy(std::string_view name);
/// Ends the hold of one file: the next process may take the name. The lock file stays open
/// for the next HoldFileName of the same name, so that a run takes it once.
void LetGoOfFileName();
/// Gives up the name HoldFileName took, and the lock file with it (deleted unless another
/// process holds it by now, which then deletes it); nothing when none is held.
void ReleaseFileName();

// ---- Reports for the sysop -------------------------------------------------------------

/// Writes the CP437 text in the locale's character set and a line feed to standard error,
/// in one write, for a cron job's mail or the sysop's terminal; never to the console.
void ReportLine(std::string_view cp437);
/// ReportLine of host text, already in the locale's character set (host names, and CP437
/// parts put through LocaleText), as it stands.
void ReportHostLine(std::string_view host_text);
/// Writes the text to standard output as it stands (usage, version, the check's lines).
void WriteOutput(std::string_view text);
/// Writes the CP437 text to standard error in the locale's character set.
void WriteError(std::string_view cp437);

}  // namespace platform
