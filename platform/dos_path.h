// DOS paths on the host tree: drives, case-insensitive names and 8.3 aliases. Used by
// the platform's own operations and by the helper programs, which take DOS paths too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::dos_path {

enum class Device : std::uint8_t {
  kNone,   // a file or directory
  kNul,    // NUL: /dev/null
  kCon,    // CON: the console for output, standard input for reading
  kOther,  // PRN, AUX, COMn, LPTn: refused with 5
};

struct Resolved {
  /// 0 when every component exists; 2 when all but the last exist (then `host` is the
  /// parent's host path, "/", and the last component as DOS passed it, ready to be
  /// created); 3 when a directory on the way is missing, the drive has no directory, or
  /// the name is not a valid DOS path.
  int error = 0;
  std::string host;  // the host path; empty for a device
  Device device = Device::kNone;
};

/// Resolves a whole DOS path (not cut; the caller cuts where the logic says so).
/// The empty name is not a path: it gives error 3 (callers treat it before).
Resolved Resolve(std::string_view dos_path);

/// The DOS path under which a host path is seen: the drive whose root is its longest
/// prefix, then each component as the directory search shows it (8.3, upper case, an
/// alias for a long name). Empty when no drive holds it.
std::string DosPathOf(std::string_view host_path);

/// The host root of drive `letter` (A to Z); empty when the drive has no directory.
std::string DriveRoot(char letter);

}  // namespace platform::dos_path
