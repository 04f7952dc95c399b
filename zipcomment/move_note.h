// The note of a move. While data after the comment moves with a comment of another length,
// a copy of it and this note follow everything else:
//   "\r\nKELVO: moving 000002BC bytes from comment length 0004 to 0BB8 at 00000000000012F4,
//   CRC-32 1A2B3C4D\r\n" (one line)
// It says how long the copy is, what it holds and which edit of this archive made it (the
// two lengths, and where the length field stands), so that a re-run finds the data whole
// wherever the move stopped, and a note that another archive's move left is data. Text only, so it
// never spells an end record signature. The note is written first, past the end of the file, in one
// write that lies inside one disk sector; the copy goes into the hole before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zipcomment {

inline constexpr std::size_t kMoveNoteSize = 102;

/// The note for a move of `data` from a comment of `from` bytes to one of `to`, for the
/// end record whose length field is at file offset `base`.
std::vector<std::uint8_t> MoveNote(std::span<const std::uint8_t> data, std::uint16_t from,
                                   std::uint16_t to, std::uint64_t base);

/// A move of this archive's own that stopped part way.
struct StoppedMove {
  std::size_t data_at = 0;  // in `after`: the data to keep, the copy or its old place
  std::size_t size = 0;
  std::optional<std::size_t> copy_at;  // in `after`: the copy's place, whole or torn
  bool copy_whole = false;
  std::uint16_t from = 0;  // the lengths its note names
  std::uint16_t to = 0;
};

/// Finds in `after` (the bytes after a comment of `length` bytes, whose length field is at
/// file offset `base`) what a stopped move of this archive left: a note at the file's end
/// whose numbers fit this end record (its length field's offset, the length it holds one of
/// the move's two, the copy past the data's old and new places), with the copy or the data at its
/// old place holding what the note says; or, where `resumed` (the comment being written) is given,
/// the first write of that same edit stopped part way. Anything else is no move of ours.
std::optional<StoppedMove> FindStoppedMove(std::span<const std::uint8_t> after,
                                           std::uint16_t length, std::uint64_t base,
                                           const std::span<const std::uint8_t>* resumed);

}  // namespace zipcomment
