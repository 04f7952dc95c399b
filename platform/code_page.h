// Code page 437, the board's character set, and UTF-8, the host's: one table of the
// characters CP437 shows for its bytes, and one rule for what counts as UTF-8. The names'
// conversion (dos_names.cpp), the console, standard error and the check all use these.
// Pure text rules.
#pragma once

#include <string>
#include <string_view>

namespace platform::code_page {

/// The character the PC shows for a CP437 byte: its graphics for 0x01 to 0x1F and 0x7F
/// (0x01 is U+263A), the byte itself for 0x00 and printable ASCII.
char32_t CharacterOf(unsigned char byte);

/// The CP437 byte of a character: printable ASCII, 0x7F and the bytes from 0x80 up by the
/// table, 0x01 to 0x1F by their graphics. False when the code page has no byte for it
/// (a control character among them).
bool ByteOf(char32_t character, unsigned char& byte);

/// One character of UTF-8 from `at`, which it moves past it, read as the C library reads it
/// under a UTF-8 locale (and so dosemu2): the old forms of up to six bytes, to 0x7FFFFFFF,
/// count too. False, `at` unmoved, for bytes that are not UTF-8 so: a stray continuation
/// byte, a cut sequence, an overlong form or a surrogate.
bool NextUtf8(std::string_view text, std::size_t& at, char32_t& character);

/// True when all of the bytes are UTF-8 by NextUtf8's rule (ASCII alone is).
bool IsUtf8(std::string_view text);

/// Appends a character of up to U+FFFF in UTF-8.
void AppendUtf8(char32_t character, std::string& out);

/// The UTF-8 of the character of a CP437 byte from 0x80 up (two or three bytes).
std::string_view Utf8OfHighByte(unsigned char byte);

/// CP437 text for a UTF-8 terminal: each byte from 0x80 up as its character in UTF-8, the
/// bytes below as they stand (a control byte stays one, as the DOS console takes it).
std::string TerminalUtf8(std::string_view cp437);

/// UTF-8 text for a DOS screen: ASCII as it stands, every other character as its CP437
/// byte, or "?" where the code page has none; bytes that are not UTF-8 as they stand.
std::string DosScreenText(std::string_view utf8);

/// Host text made safe to show as part of one line: control characters (C0, DEL and, in
/// UTF-8, C1) as \xNN of each byte, so that a name cannot move the cursor, set a title or
/// end the line. With `utf8`, bytes that are not UTF-8 and characters beyond U+10FFFF are
/// written so too.
std::string Printable(std::string_view text, bool utf8);

}  // namespace platform::code_page
