#include "zipcomment/move_note.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "zipcomment/records.h"

namespace zipcomment {
namespace {

constexpr std::string_view kHead = "\r\nKELVO: moving ";
constexpr std::string_view kFrom = " bytes from comment length ";
constexpr std::string_view kTo = " to ";
constexpr std::string_view kAt = " at ";
constexpr std::string_view kCrc = ", CRC-32 ";
constexpr std::string_view kEnd = "\r\n";
constexpr char kHexDigits[] = "0123456789ABCDEF";
static_assert(kMoveNoteSize == kHead.size() + 8 + kFrom.size() + 4 + kTo.size() + 4 + kAt.size() +
                                   16 + kCrc.size() + 8 + kEnd.size());

void AppendHex(std::string& text, std::uint64_t value, std::size_t digits) {
  for (std::size_t i = digits; i-- > 0;) text += kHexDigits[(value >> (4 * i)) & 15];
}

struct Note {
  std::uint32_t size = 0;
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  std::uint64_t base = 0;  // the file offset of the length field of the end record it moves for
  std::uint32_t crc = 0;
};

std::string NoteText(const Note& note) {
  std::string text(kHead);
  AppendHex(text, note.size, 8);
  text += kFrom;
  AppendHex(text, note.from, 4);
  text += kTo;
  AppendHex(text, note.to, 4);
  text += kAt;
  AppendHex(text, note.base, 16);
  text += kCrc;
  AppendHex(text, note.crc, 8);
  text += kEnd;
  return text;
}

// The numbers of a whole note, when `bytes` is one exactly as this program writes it.
std::optional<Note> ParseNote(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kMoveNoteSize) return std::nullopt;
  std::size_t at = 0;
  bool ok = true;
  const auto hex = [&](std::size_t digits) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char* digit = std::find(kHexDigits, kHexDigits + 16, static_cast<char>(bytes[at++]));
      ok = ok && digit != kHexDigits + 16;
      value = value << 4 | static_cast<std::uint64_t>(digit - kHexDigits);
    }
    return value;
  };
  Note note;
  at = kHead.size();
  note.size = static_cast<std::uint32_t>(hex(8));
  at += kFrom.size();
  note.from = static_cast<std::uint16_t>(hex(4));
  at += kTo.size();
  note.to = static_cast<std::uint16_t>(hex(4));
  at += kAt.size();
  note.base = hex(16);
  at += kCrc.size();
  note.crc = static_cast<std::uint32_t>(hex(8));
  // The fixed text between the numbers, compared whole.
  const std::string text = NoteText(note);
  if (!ok || !std::equal(text.begin(), text.end(), bytes.begin())) return std::nullopt;
  return note;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::vector<std::uint8_t> MoveNote(std::span<const std::uint8_t> data, std::uint16_t from,
                                   std::uint16_t to, std::uint64_t base) {
  const std::string text =
      NoteText({static_cast<std::uint32_t>(data.size()), from, to, base, Crc32(data)});
  return {text.begin(), text.end()};
}

std::optional<StoppedMove> FindStoppedMove(std::span<const std::uint8_t> after,
                                           std::uint16_t length, std::uint64_t base,
                                           const std::span<const std::uint8_t>* resumed) {
  const std::size_t after_at = 2 + std::size_t{length};  // image position of after[0]
  if (after.size() > kMoveNoteSize) {
    if (const std::optional<Note> note = ParseNote(after.last(kMoveNoteSize))) {
      const std::size_t size = note->size;
      // A torn length field holds one byte of each length.
      const auto mixed = [&](std::uint16_t high, std::uint16_t low) {
        return static_cast<std::uint16_t>((high & 0xFF00) | (low & 0x00FF));
      };
      const bool our_length = length == note->from || length == note->to ||
                              length == mixed(note->from, note->to) ||
                              length == mixed(note->to, note->from);
      if (size > 0 && size <= after.size() - kMoveNoteSize && our_length) {
        const std::size_t copy_at = after.size() - kMoveNoteSize - size;
        const bool placed =
            note->base == base && after_at + copy_at >= 2 + std::max(note->from, note->to) + size;
        if (placed && Crc32(after.subspan(copy_at, size)) == note->crc) {
          return StoppedMove{copy_at, size, copy_at, true, note->from, note->to};
        }
        // The copy torn, the data still in its old place: the copy is made before anything
        // there is written.
        if (placed && length == note->from && copy_at >= size &&
            Crc32(after.first(size)) == note->crc) {
          return StoppedMove{0, size, copy_at, false, note->from, note->to};
        }
      }
    }
  }
  if (resumed == nullptr || after.empty()) return std::nullopt;
  // The note written part way, its hole before it: the layout is the one this edit makes
  // for data of some size right after the comment, the note's first bytes at the end.
  const std::size_t image_size = after_at + after.size();
  const std::size_t target_size = 2 + resumed->size();
  for (std::size_t size = 1; size < after.size(); ++size) {
    const std::size_t data_end = after_at + size;
    // Each size puts the note elsewhere: the layout tells the size.
    const std::size_t note_at = std::max(data_end, target_size + size) + size;
    if (note_at >= image_size || image_size >= note_at + kMoveNoteSize) continue;
    const std::span<const std::uint8_t> written = after.subspan(note_at - after_at);
    if (written[0] != kHead[0]) continue;
    const std::span<const std::uint8_t> hole = after.subspan(size, note_at - data_end);
    if (!std::ranges::all_of(hole, [](std::uint8_t byte) { return byte == 0; })) continue;
    // Only data would have been moved: bytes that were padding or this comment's own went.
    if (!HasForeignByte(after.first(size), length, *resumed)) continue;
    const std::vector<std::uint8_t> note =
        MoveNote(after.first(size), length, static_cast<std::uint16_t>(resumed->size()), base);
    if (std::equal(written.begin(), written.end(), note.begin())) {
      return StoppedMove{0, size, std::nullopt, false};
    }
  }
  return std::nullopt;
}

}  // namespace zipcomment
