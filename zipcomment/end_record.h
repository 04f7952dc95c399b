// The end-record search as the comment write uses it: the tail it read stays with the
// caller, who writes from it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zipcomment/zip_comment.h"

namespace zipcomment {

/// Reads the end of the file into `tail` (from file offset `tail_start`), at most the last
/// 64 KiB and a little more, and finds the end record in it, as FindEndRecord does: the tail
/// holds the end record and all that follows it. The result is the one a search of the whole
/// window gives, where the window can be read. `resumed`, when not null, is the comment
/// being written (empty or not).
Result Locate(std::uint64_t file_size, const ReadAt& read_at, std::vector<std::uint8_t>& tail,
              std::uint64_t& tail_start, EndRecord& found,
              const std::span<const std::uint8_t>* resumed);

}  // namespace zipcomment
