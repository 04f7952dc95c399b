// The one reader of the byte formats (CONFIG.RA, ZIP records): bounded, little-endian, with
// a sticky ok flag, so that a record's fields are all read and `ok` is checked once. A read
// past the end gives 0 (an empty view for Take) and clears `ok`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

struct LeReader {
  std::span<const std::uint8_t> data;
  std::size_t position = 0;
  bool ok = true;

  /// The next `size` bytes, or an empty span (ok cleared) when they are not all there.
  std::span<const std::uint8_t> Take(std::size_t size) {
    if (!ok || position > data.size() || size > data.size() - position) {
      ok = false;
      return {};
    }
    const std::span<const std::uint8_t> bytes = data.subspan(position, size);
    position += size;
    return bytes;
  }
  /// Moves to `at`; a later read fails when it lies past the end.
  void Seek(std::size_t at) { position = at; }
  void Skip(std::size_t size) { Take(size); }

  std::uint8_t Read8() {
    const std::span<const std::uint8_t> d = Take(1);
    return d.empty() ? 0 : d[0];
  }
  std::uint16_t Read16() {
    const std::span<const std::uint8_t> d = Take(2);
    return d.empty() ? 0 : static_cast<std::uint16_t>(d[0] | d[1] << 8);
  }
  std::uint32_t Read32() {
    const std::span<const std::uint8_t> d = Take(4);
    if (d.empty()) return 0;
    return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16 |
           std::uint32_t{d[3]} << 24;
  }
  std::uint64_t Read64() {
    const std::uint64_t low = Read32();
    return low | std::uint64_t{Read32()} << 32;
  }
  /// A text of a length byte and up to `max` bytes after it (the rest of a longer one is
  /// not read); empty when it does not fit.
  std::string_view LengthPrefixed(std::size_t max) {
    const std::uint8_t length = Read8();
    const std::span<const std::uint8_t> d = Take(length < max ? length : max);
    return {reinterpret_cast<const char*>(d.data()), d.size()};
  }
};

}  // namespace platform
