// The ZIP records as the archiver reads them: signatures, field offsets, and the few byte
// helpers that the end-record search, the move note and the write planner share.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/le_reader.h"
#include "zipcomment/zip_comment.h"

namespace zipcomment {

using platform::LeReader;

inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;       // "PK\5\6"
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;  // "PK\6\6"
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;    // "PK\6\7"
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;   // "PK\1\2"
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;     // "PK\3\4"
inline constexpr std::size_t kSignatureSize = 4;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EndRecordSize = 56;  // without extensible data
inline constexpr std::size_t kZip64EndRecordHead = 12;  // signature and size field, not in the size
inline constexpr std::uint16_t kDiskUnknown16 = 0xFFFF;  // "see the ZIP64 end record"
inline constexpr std::uint32_t kUnknown32 = 0xFFFFFFFF;  // "see the ZIP64 extra field"
inline constexpr std::uint16_t kZip64ExtraTag = 0x0001;

// A central directory header: 46 bytes, then its name, extra field and comment.
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kCentralMadeBy = 4;  // high byte: the host system
inline constexpr std::size_t kCentralFlags = 8;
inline constexpr std::size_t kCentralCompressedSize = 20;
inline constexpr std::size_t kCentralNameSize = 28;  // then the extra field's and comment's
inline constexpr std::size_t kCentralExternalAttributes = 38;
inline constexpr std::size_t kCentralLocalOffset = 42;

inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;  // sizes follow the data
inline constexpr std::uint8_t kHostUnix = 3;

inline constexpr std::size_t kSectorSize = 512;  // the smallest piece a disk writes whole

inline bool IsPadding(std::uint8_t byte) { return byte == 0x1A || byte == 0; }  // Ctrl-Z or NUL

/// True when a byte after the comment is neither padding nor the comment being written at
/// its own place (comment position `comment_position` onwards): data another program left.
inline bool HasForeignByte(std::span<const std::uint8_t> after, std::size_t comment_position,
                           std::span<const std::uint8_t> resumed) {
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::size_t at = comment_position + i;
    if (IsPadding(after[i]) || (at < resumed.size() && resumed[at] == after[i])) continue;
    return true;
  }
  return false;
}

inline bool HasSignature(std::span<const std::uint8_t> bytes, std::uint32_t signature) {
  LeReader reader{bytes};
  return reader.Read32() == signature && reader.ok;
}

/// True when "PK\5\6" stands anywhere in `bytes`.
inline bool HoldsSignature(std::span<const std::uint8_t> bytes) {
  constexpr std::array<std::uint8_t, kSignatureSize> kSpelled = {'P', 'K', 5, 6};
  return std::search(bytes.begin(), bytes.end(), kSpelled.begin(), kSpelled.end()) != bytes.end();
}

/// The length field at the start of an image of the file's end.
inline std::uint16_t LengthOf(std::span<const std::uint8_t> image) {
  return static_cast<std::uint16_t>(image[0] | image[1] << 8);
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

inline Result Fail(Status status, std::string detail = {}, int system_error = 0) {
  return Result{status, system_error, std::move(detail)};
}

inline Result Damaged(std::string detail) { return Fail(Status::kDamaged, std::move(detail)); }

}  // namespace zipcomment
