// The directory search, attributes, erase and the search along a directory list.
//
// How DOS attributes live on the host:
// - read-only: the entry has none of the three write bits. Setting it clears them all;
//   clearing it gives the owner's write bit back. Only regular files are chmod'ed:
//   never a directory, a device node, a FIFO or a socket.
// - hidden, system, archive: from the user.DOSATTRIB extended attribute when the entry
//   has a readable one (the form Samba, Wine and dosemu2 write: "0x" and hex digits,
//   possibly followed by a NUL and more). Without it, hidden means the name begins with
//   "." and system is never set; archive is set on files.
// - Changing hidden or system rewrites an existing DOSATTRIB as "0x" and hex digits with
//   no NUL, the form every reader accepts. Where there is none and the wanted hidden or
//   system bit differs from what the name gives, one is created.
// - Attributes are never changed through a symlink: SetAttributes on a symlink is
//   refused with 5 (so nobody can have us chmod a file outside the drive by a link).
//   Reading follows the link, as opening the name would.
#include "platform/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"
#include "platform/code_page.h"
#include "platform/dos_names.h"
#include "platform/dos_path.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/sharing.h"

namespace platform {
namespace {

constexpr int kNoMoreFiles = 18;
constexpr char kDosAttribName[] = "user.DOSATTRIB";
// Samba puts a binary record after the text; the text alone fits in far less.
constexpr std::size_t kDosAttribBufferBytes = 256;
constexpr std::uint8_t kAttrBlockedBySearchMask = kAttrHidden | kAttrSystem | kAttrDirectory;
// The bits that DOSATTRIB carries for us; the rest of a stored value is kept.
constexpr std::uint32_t kStoredBits = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
constexpr mode_t kAllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// Looks a std::string key up by a string_view, so that a lookup makes no copy of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

struct DirectoryState {
  // For each host directory searched with wildcards, the host names of the entries the
  // last search showed, by the names it showed them under: what HoldName holds.
  TextMap<TextMap<std::string>> shown;
  bool names_beyond_ascii = false;  // see SearchSawNamesBeyondAscii
};
DirectoryState state;

std::string_view CutPath(std::string_view path) { return path.substr(0, kPathMax); }

std::string_view LastHostComponent(std::string_view host_path) {
  std::size_t slash = host_path.rfind('/');
  return slash == std::string_view::npos ? host_path : host_path.substr(slash + 1);
}

bool ParseDosAttrib(std::string_view bytes, std::uint32_t& value) {
  constexpr std::size_t kMaxHexDigits = 8;
  if (bytes.size() < 3 || bytes[0] != '0' || (bytes[1] != 'x' && bytes[1] != 'X')) return false;
  std::uint32_t parsed = 0;
  std::size_t digits = 0;
  for (std::size_t i = 2; i < bytes.size() && bytes[i] != '\0'; ++i) {
    char c = bytes[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || ++digits > kMaxHexDigits) return false;
    parsed = parsed * 16 + static_cast<std::uint32_t>(digit);
  }
  if (digits == 0) return false;
  value = parsed;
  return true;
}

// Reads the entry's DOSATTRIB; `follow` reads through a symlink, as the search does. The
// usual record fits the buffer on the stack; only a longer one is read into the heap.
bool ReadDosAttrib(const char* host, bool follow, std::uint32_t& value) {
  const auto read = [&](char* buffer, std::size_t size) {
    return follow ? getxattr(host, kDosAttribName, buffer, size)
                  : lgetxattr(host, kDosAttribName, buffer, size);
  };
  std::array<char, kDosAttribBufferBytes> usual{};
  ssize_t length = read(usual.data(), usual.size());
  if (length >= 0) {
    return ParseDosAttrib(std::string_view(usual.data(), static_cast<std::size_t>(length)), value);
  }
  if (errno != ERANGE) return false;
  // A longer record than expected: ask its size and read it whole.
  const ssize_t needed = read(nullptr, 0);
  if (needed <= 0) return false;
  std::vector<char> longer(static_cast<std::size_t>(needed));
  length = read(longer.data(), longer.size());
  if (length < 0) return false;
  return ParseDosAttrib(std::string_view(longer.data(), static_cast<std::size_t>(length)), value);
}

bool WriteDosAttrib(const char* host, std::uint32_t value) {
  char text[16];
  int length = std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(value));
  return lsetxattr(host, kDosAttribName, text, static_cast<std::size_t>(length), 0) == 0;
}

// Hidden and system as the name gives them, for an entry without DOSATTRIB.
std::uint8_t NameAttributes(std::string_view host_name) {
  return !host_name.empty() && host_name[0] == '.' ? kAttrHidden : 0;
}

// Follows a symlink as an open would; a dangling one is seen as itself.
bool StatEntry(const char* host, struct stat& info) {
  return stat(host, &info) == 0 || lstat(host, &info) == 0;
}

// The same for a resolved entry: what the lookup lstat'ed is the answer unless it is a link.
bool StatEntry(const dos_path::Resolved& resolved, struct stat& info) {
  return dos_path::StatFollowed(resolved, info) || lstat(resolved.host.CStr(), &info) == 0;
}

// The entry itself, a symlink as itself.
bool LstatEntry(const dos_path::Resolved& resolved, struct stat& info) {
  if (resolved.entry_known) {
    info = resolved.entry;
    return true;
  }
  return lstat(resolved.host.CStr(), &info) == 0;
}

std::uint8_t AttributesOf(const char* host, const struct stat& info) {
  bool directory = S_ISDIR(info.st_mode);
  std::uint8_t attributes = directory ? kAttrDirectory : 0;
  if (host_files::IsReadOnlyMode(info.st_mode)) attributes |= kAttrReadOnly;
  std::uint32_t stored = 0;
  if (ReadDosAttrib(host, true, stored)) {
    attributes |= static_cast<std::uint8_t>(stored & (kAttrHidden | kAttrSystem | kAttrArchive));
  } else {
    attributes |= NameAttributes(LastHostComponent(host));
    if (!directory) attributes |= kAttrArchive;
  }
  return attributes;
}

bool PassesMask(std::uint8_t attributes, std::uint8_t mask) {
  return (attributes & kAttrBlockedBySearchMask & ~mask) == 0;
}

// A mask that lets hidden, system and directories through passes whatever the attributes.
bool PassesEveryEntry(std::uint8_t mask) { return (kAttrBlockedBySearchMask & ~mask) == 0; }

// The name the directory search shows for the entry a pattern without wildcards found. An
// 8.3 name led to the entry the search shows under it, since the resolver and the search
// take the same one; a longer name asks the entry's directory.
std::string OneEntryName(std::string_view pattern, const dos_path::Resolved& resolved) {
  const std::size_t start = pattern.find_last_of("\\/:");
  const std::string_view given =
      start == std::string_view::npos ? pattern : pattern.substr(start + 1);
  std::string upper = dos_names::UpperDos(given);
  if (dos_names::IsShortName(upper)) {
    while (!upper.empty() && upper.back() == '.') upper.pop_back();
    if (!upper.empty()) return upper;
  }
  return dos_path::ShortNameOf(resolved.host.View());
}

// A pattern without wildcards names one entry: the resolver finds it, long host names
// and aliases included.
int FindOne(std::string_view pattern, std::uint8_t mask, EntryDetail detail,
            const std::function<bool(const DirEntry&)>& visit) {
  const dos_path::Resolved resolved = dos_path::Resolve(pattern);
  if (resolved.error != kOk) return resolved.error;
  DirEntry entry;
  if (resolved.device != dos_path::Device::kNone) {
    std::size_t start = pattern.find_last_of("\\/:");
    std::string_view name = start == std::string_view::npos ? pattern : pattern.substr(start + 1);
    entry.name.Assign(ascii::Upper(name.substr(0, name.find('.'))));
    visit(entry);
    return kOk;
  }
  // The root of a drive has no entry of its own.
  if (resolved.drive_root) return kFileNotFound;
  if (detail == EntryDetail::kAttributes || !PassesEveryEntry(mask)) {
    struct stat info;
    if (!StatEntry(resolved, info)) return errors::FailErrno(errno);
    entry.attributes = AttributesOf(resolved.host.CStr(), info);
    if (!PassesMask(entry.attributes, mask)) return kFileNotFound;
  }
  entry.name.Assign(OneEntryName(pattern, resolved));
  visit(entry);
  return kOk;
}

bool IsListedDirectory(const dos_path::Resolved& resolved) {
  struct stat info;
  return resolved.error == kOk && resolved.device == dos_path::Device::kNone &&
         dos_path::StatFollowed(resolved, info) && S_ISDIR(info.st_mode);
}

// A host path to show a sysop: bytes that are not UTF-8 and control characters as \xNN, so
// that the line stays one line of text.
std::string Printable(std::string_view host_path) { return code_page::Printable(host_path, true); }

bool AnyBeyondAscii(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
  }
  return false;
}

// Names beyond ASCII are what dosemu2 shows as "~00" under a locale that is not UTF-8: the
// run and the check say so once they have listed the folder.
void NoteNamesBeyondAscii(const std::vector<std::string>& names) {
  if (!state.names_beyond_ascii && !LocaleIsUtf8())
    state.names_beyond_ascii = AnyBeyondAscii(names);
}

bool CandidateExists(std::string_view candidate) {
  const dos_path::Resolved resolved = dos_path::Resolve(CutPath(candidate));
  if (resolved.error != kOk || resolved.device != dos_path::Device::kNone) return false;
  struct stat info;
  return dos_path::StatFollowed(resolved, info) && !S_ISDIR(info.st_mode);
}

}  // namespace

int FindEntries(std::string_view pattern, std::uint8_t mask,
                const std::function<bool(const DirEntry&)>& visit, EntryDetail detail) {
  pattern = CutPath(pattern);
  std::size_t split = pattern.find_last_of("\\/");
  if (split == std::string_view::npos && pattern.size() >= 2 && pattern[1] == ':') split = 1;
  std::string_view last = split == std::string_view::npos ? pattern : pattern.substr(split + 1);
  // "C:\RA\" or "C:" alone holds no name to look for, so nothing matches it (DOS finds no
  // entry either), though the directory exists.
  if (last.empty() && !pattern.empty()) {
    const dos_path::Resolved resolved = dos_path::Resolve(pattern);
    return IsListedDirectory(resolved) ? kFileNotFound : kPathNotFound;
  }
  if (!dos_names::HasWildcards(last)) return FindOne(pattern, mask, detail, visit);

  // The directory part: "" is the current directory, "C:" the drive's current one.
  std::string directory = split == std::string_view::npos
                              ? std::string(".")
                              : std::string(pattern.substr(0, split + 1));
  const dos_path::Resolved resolved = dos_path::Resolve(directory);
  if (!IsListedDirectory(resolved)) return kPathNotFound;
  std::vector<std::string> names;
  if (!dos_path::ReadHostDirectory(resolved.host.CStr(), names)) return kPathNotFound;
  NoteNamesBeyondAscii(names);
  std::vector<std::string> shown = dos_names::ShortNames(names);
  // What this search shows, and only that, is what HoldName may hold afterwards.
  TextMap<std::string>& remembered = state.shown[std::string(resolved.host.View())];
  remembered.clear();

  bool given = false;
  if (!resolved.drive_root && (mask & kAttrDirectory) != 0) {
    // A subdirectory begins with "." and "..", whatever the host lists.
    for (const char* dots : {".", ".."}) {
      if (!dos_names::MatchesPattern(last, dots)) continue;
      DirEntry entry;
      entry.name = dots;
      entry.attributes = kAttrDirectory;
      given = true;
      if (!visit(entry)) return kOk;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An entry DOS cannot reach is not shown.
    if (shown[i].empty() || !dos_names::MatchesPattern(last, shown[i])) continue;
    DirEntry entry;
    entry.name.Assign(shown[i]);
    if (detail == EntryDetail::kAttributes || !PassesEveryEntry(mask)) {
      dos_path::HostPath host(resolved.host.View());
      host.AppendComponent(names[i]);
      struct stat info;
      if (host.TooLong() || !StatEntry(host.CStr(), info)) continue;  // gone since the listing
      entry.attributes = AttributesOf(host.CStr(), info);
      if (!PassesMask(entry.attributes, mask)) continue;
    }
    remembered.emplace(shown[i], names[i]);
    given = true;
    if (!visit(entry)) return kOk;
  }
  return given ? kOk : kNoMoreFiles;
}

std::vector<HiddenEntry> HiddenEntries(std::string_view dos_folder, std::string_view pattern) {
  std::vector<HiddenEntry> hidden;
  const dos_path::Resolved resolved = dos_path::Resolve(CutPath(dos_folder));
  std::vector<std::string> names;
  if (!IsListedDirectory(resolved) || !dos_path::ReadHostDirectory(resolved.host.CStr(), names)) {
    return hidden;
  }
  NoteNamesBeyondAscii(names);
  const std::vector<std::string> shown = dos_names::ShortNames(names);
  // Who keeps each name, for the entries that lose it.
  TextMap<std::size_t> keeper;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!shown[i].empty()) keeper.emplace(shown[i], i);
  }
  const auto host_of = [&resolved](std::string_view name) {
    dos_path::HostPath host(resolved.host.View());
    host.AppendComponent(name);
    return Printable(host.View());
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!shown[i].empty()) continue;
    HiddenEntry entry;
    entry.host = host_of(names[i]);
    const std::string own = dos_names::RawShortName(names[i]);
    if (own.empty()) {
      hidden.push_back(entry);
      continue;
    }
    if (!dos_names::MatchesPattern(pattern, own)) continue;
    entry.name = dos_names::ToHostName(own);
    const auto taker = keeper.find(own);
    if (own.find('?') != std::string::npos || taker == keeper.end()) {
      entry.reason = HiddenReason::kWildcard;
    } else {
      entry.reason = HiddenReason::kTaken;
      entry.opened = host_of(names[taker->second]);
    }
    hidden.push_back(entry);
  }
  return hidden;
}

bool SearchSawNamesBeyondAscii() { return state.names_beyond_ascii; }

void HoldName(std::string_view path) {
  // The held entry is written over in place: setting a new one takes nothing from the heap.
  const auto held = [path]() -> bool {
    if (path.empty()) return false;
    const std::size_t split = path.find_last_of("\\/:");
    const bool bare = split == std::string_view::npos;
    const std::string shown = dos_names::UpperDos(bare ? path : path.substr(split + 1));
    const dos_path::Resolved resolved =
        dos_path::Resolve(bare ? std::string_view(".") : path.substr(0, split + 1));
    if (resolved.error != kOk) return false;
    const auto directory = state.shown.find(resolved.host.View());
    if (directory == state.shown.end()) return false;
    const auto entry = directory->second.find(shown);
    if (entry == directory->second.end()) return false;
    dos_path::HoldName(resolved.host.View(), shown, entry->second);
    return true;
  };
  if (!held()) dos_path::HoldName({}, {}, {});
}

int GetAttributes(std::string_view name, std::uint8_t& attributes) {
  const dos_path::Resolved resolved = dos_path::Resolve(CutPath(name));
  if (resolved.error != kOk) return resolved.error;
  if (resolved.device != dos_path::Device::kNone) {
    attributes = 0;
    return kOk;
  }
  struct stat info;
  if (!StatEntry(resolved, info)) return errors::FailErrno(errno);
  // A drive's root has no name of its own that could make it hidden.
  attributes = resolved.drive_root ? kAttrDirectory : AttributesOf(resolved.host.CStr(), info);
  return kOk;
}

int SetAttributes(std::string_view name, std::uint8_t attributes) {
  const dos_path::Resolved resolved = dos_path::Resolve(CutPath(name));
  if (resolved.error != kOk) return resolved.error;
  if (resolved.device != dos_path::Device::kNone || resolved.drive_root) return kAccessDenied;
  // No volume labels, and the two bits above the archive bit mean nothing here.
  if ((attributes & ~(kStoredBits | kAttrDirectory)) != 0) return kAccessDenied;
  const char* host = resolved.host.CStr();
  struct stat info;
  if (!LstatEntry(resolved, info)) return errors::FailErrno(errno);
  if (S_ISLNK(info.st_mode)) return kAccessDenied;
  bool directory = S_ISDIR(info.st_mode);
  if ((attributes & kAttrDirectory) != 0 && !directory) return kAccessDenied;
  if (!directory && !S_ISREG(info.st_mode)) return kAccessDenied;

  if (!directory) {
    bool writable = !host_files::IsReadOnlyMode(info.st_mode);
    bool want_read_only = (attributes & kAttrReadOnly) != 0;
    mode_t mode = info.st_mode & 07777;
    if (want_read_only && writable) mode &= ~kAllWriteBits;
    if (!want_read_only && !writable) mode |= S_IWUSR;
    // No-follow chmod, so a symlink put in its place meanwhile is refused, not followed.
    if (mode != (info.st_mode & 07777) &&
        fchmodat(AT_FDCWD, host, mode, AT_SYMLINK_NOFOLLOW) != 0) {
      return errors::FailErrno(errno);
    }
  }

  std::uint32_t stored = 0;
  std::uint32_t wanted = attributes & kStoredBits;
  if (ReadDosAttrib(host, false, stored)) {
    std::uint32_t updated = (stored & ~kStoredBits) | wanted;
    if (updated != stored && !WriteDosAttrib(host, updated)) return kAccessDenied;
  } else {
    std::uint8_t from_name = NameAttributes(LastHostComponent(host));
    if ((attributes & (kAttrHidden | kAttrSystem)) != from_name &&
        !WriteDosAttrib(host, wanted | (directory ? kAttrDirectory : 0))) {
      return kAccessDenied;
    }
  }
  return kOk;
}

int EraseFile(std::string_view name) {
  const dos_path::Resolved resolved = dos_path::Resolve(CutPath(name));
  if (resolved.error != kOk) return resolved.error;
  if (resolved.device != dos_path::Device::kNone) return kAccessDenied;
  struct stat info;
  if (!LstatEntry(resolved, info)) return errors::FailErrno(errno);
  if (S_ISDIR(info.st_mode)) return kAccessDenied;
  // A read-only file is kept, also for root; a symlink is judged as itself, since only
  // the link goes.
  if (!S_ISLNK(info.st_mode) && host_files::IsReadOnlyMode(info.st_mode)) return kAccessDenied;
  if (unlink(resolved.host.CStr()) != 0) return errors::FailErrno(errno);
  return kOk;
}

void KeepResolved(std::string_view name) { dos_path::Keep(CutPath(name)); }

int GetFileStamp(std::string_view name, FileStamp& stamp) {
  const dos_path::Resolved resolved = dos_path::Resolve(CutPath(name));
  if (resolved.error != kOk) return resolved.error;
  struct stat info;
  if (resolved.device != dos_path::Device::kNone || !dos_path::StatFollowed(resolved, info) ||
      !S_ISREG(info.st_mode)) {
    return kAccessDenied;
  }
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = info.st_mtim.tv_sec * kNsPerSecond + info.st_mtim.tv_nsec;
  stamp.changed_ns = info.st_ctim.tv_sec * kNsPerSecond + info.st_ctim.tv_nsec;
  return kOk;
}

Text79 SearchFile(std::string_view name, std::string_view directory_list) {
  if (CandidateExists(name)) return Text79(name);
  std::size_t start = 0;
  while (start <= directory_list.size()) {
    std::size_t end = directory_list.find(';', start);
    if (end == std::string_view::npos) end = directory_list.size();
    std::string_view directory = directory_list.substr(start, end - start);
    start = end + 1;
    // An empty entry would only try the name itself again.
    if (directory.empty()) continue;
    std::string candidate(directory);
    if (candidate.back() != '\\' && candidate.back() != ':') candidate += '\\';
    candidate += name;
    if (CandidateExists(candidate)) return Text79(candidate);
  }
  return Text79();
}

}  // namespace platform
