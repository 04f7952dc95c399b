// The 8.3 naming rules: the name DOS shows for each host name, which host file a shown name
// stands for, and the DOS wildcard match. Pure text rules; internal to the platform.
//
// The names are the ones dosemu2's host-directory redirector shows and opens for the same
// host names, so that a board run under dosemu2 and KELVO name a host file alike.
//
// Host names are UTF-8 (under dosemu2 that takes a UTF-8 LANG, such as C.UTF-8). A host name
// is first put in the DOS code page, CP437, in its own case (ToCodePage): a character of the
// code page becomes its byte; a Latin letter that the code page lacks becomes the nearest
// one (ã is a, Ø is the byte of φ, as dosemu2 approximates them); any other character is
// "?", and one beyond U+FFFF is "_". A host name that is not valid UTF-8 gets no DOS name at
// all: dosemu2 cannot convert it either, and touching it breaks its listing of the directory
// there. The entries after it are still shown, not cut off as in that listing: DOS opens each
// of them by its name all the same (dosemu2's lookup by name passes over such an entry), and
// a run that skipped them would leave the board's downloads unstamped for a name the sysop
// can fix, which kelvo --check points out instead.
//
// A name in the code page is shown as itself, upper-cased, when it is an 8.3 name: 1 to 12
// bytes, all name characters or "."; without a dot at most 8; with one, a base of 1 to 8, and
// an extension of 1 to 3 without a further dot, or no extension at all ("NAME." is shown as
// NAME). Name characters are ASCII letters, digits, every byte from 0x80 up and
// $ # @ ( ) ! % { } ` ~ _ - ' ^ &.
//
// Every other name gets an alias of at most five name characters, "~", two check characters
// and, when there is one, "." and an extension of up to three (LONGA~K3.ZIP):
//   - The extension follows the last dot: its first three name characters. A name whose only
//     dot leads ("." then the rest) gets the extension "___".
//   - The base is the first five name characters before that dot (of the whole name for a
//     leading dot), any further dots skipped.
//   - The check characters come from a checksum of the name in the code page, or of the part
//     before the last dot when what follows it is 1 to 3 bytes with no upper-case letter:
//     the XOR over the bytes c at positions i of (c << i % 15) ^ (c >> (15 - i % 15)), c a
//     signed char taken as a 32-bit unsigned int. Taken as an int, then as a 64-bit unsigned
//     number, it is reduced modulo 43 * 43 and written as two digits of
//     "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-!@#$%".
//   - Then letters are upper-cased.
// Upper and lower case are the DOS code page's as dosemu2 builds them from the Unicode case
// of each byte: é (0x82) is É (0x90), but â is A and ï is I, since CP437 has no Â or Ï. Where
// the code page has neither the letter nor a near one, the case is "?" (û, ÿ, ƒ and most Greek
// letters in upper case). A name that comes out holding a "?" is a wildcard to DOS, which
// cannot open it: such an entry is not shown.
//
// Several entries of one directory can come to the same name: names that differ only in
// case (also through the code page: cafè.zip and CAFE.ZIP), or long names whose aliases
// coincide. dosemu2 opens one host file under that name, and that one alone is shown under
// it: the entry whose host name is the name in lower case (put back into UTF-8) where the
// directory has one, otherwise the first of them in host directory order, the order readdir
// gives. The others are not shown: DOS cannot reach them under any name.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dos_names {

/// The DOS code page's upper and lower case of a byte (see above).
unsigned char UpperDos(unsigned char c);
unsigned char LowerDos(unsigned char c);
std::string UpperDos(std::string_view text);

/// Puts a UTF-8 host name into the DOS code page (see above), in its own case. False when the
/// host name is not valid UTF-8; `dos` is then empty.
bool ToCodePage(std::string_view host_name, std::string& dos);

/// The host name (UTF-8) of a DOS name's code-page bytes, in the case given.
std::string ToHostName(std::string_view dos_name);

/// The host name that dosemu2 tries first for a DOS name: the name in lower case, in UTF-8.
std::string LowerHostName(std::string_view dos_name);

/// True for a byte that may stand in an upper-case 8.3 name part.
bool IsNameChar(unsigned char c);

/// True when a name in the code page is an 8.3 name (see above; "." and ".." count).
bool IsShortName(std::string_view dos_name);

/// A name in the code page in its classic alias form (see above), upper-cased.
std::string ClassicAlias(std::string_view dos_name);

/// The name DOS makes of a host name, a "?" left in it; empty when it is not UTF-8.
std::string RawShortName(std::string_view host_name);

/// The name under which an entry is shown unless another takes it: the upper-cased name (a
/// trailing dot dropped) when it is an 8.3 name, else its classic alias. Empty when DOS has
/// no name for it: not UTF-8, or a name holding "?".
std::string OwnShortName(std::string_view host_name);

/// The names under which the directory search shows the entries of one directory, in the
/// order of `host_names`, which must hold every name of that directory in host directory
/// order ("." and ".." stay as they are). An entry that is not shown gets an empty name.
/// Takes time in proportion to the number of names.
std::vector<std::string> ShortNames(const std::vector<std::string>& host_names);

/// True when the name holds "*" or "?".
bool HasWildcards(std::string_view name);

/// The 11 bytes of a name or pattern split into its name (8) and extension (3) fields,
/// padded with spaces; a "*" fills the rest of its field with "?", letters are upper-cased
/// and bytes past a field's end are dropped. "." and ".." fill the name field as they are.
std::array<char, 11> FieldForm(std::string_view name);

/// The DOS wildcard match of a shown (8.3) name against a pattern: the fields compared
/// byte for byte, a "?" matching any byte, the padding included. So "*.*" matches "FOO",
/// "*.ZIP" matches "FOO.ZIP", "*" only names without extension, and "A?.TXT" also "A.TXT".
bool MatchesPattern(std::string_view pattern, std::string_view short_name);

}  // namespace platform::dos_names
