// The 8.3 naming rules: which host names DOS sees as they are, the aliases of all the
// others, and the DOS wildcard match. Pure text rules; internal to the platform.
//
// The names are the ones dosemu2's host-directory redirector shows for the same host
// names, so that a board run under dosemu2 and KELVO name a host file alike.
//
// A host name is shown as itself, upper-cased (a to z only), when it is an 8.3 name: 1 to
// 12 bytes, all name characters or "."; without a dot at most 8; with one, a base of 1 to
// 8, and an extension of 1 to 3 without a further dot, or no extension at all ("NAME." is
// shown as NAME). Name characters are ASCII letters, digits, every byte from 0x80 up and
// $ # @ ( ) ! % { } ` ~ _ - ' ^ &.
//
// Every other name gets an alias of at most five name characters, "~", two check characters
// and, when there is one, "." and an extension of up to three (LONGA~K3.ZIP):
//   - The extension follows the last dot: its first three name characters. A name whose only
//     dot leads ("." then the rest) gets the extension "___".
//   - The base is the first five name characters before that dot (of the whole name for a
//     leading dot), any further dots skipped.
//   - The check characters come from a checksum of the name, or of the part before the last
//     dot when what follows it is 1 to 3 bytes with no upper-case letter: the XOR over the
//     bytes c at positions i of (c << i % 15) ^ (c >> (15 - i % 15)), c a signed char taken
//     as a 32-bit unsigned int. Taken as an int, then as a 64-bit unsigned number, it is
//     reduced modulo 43 * 43 and written as two digits of
//     "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-!@#$%".
//   - Then letters are upper-cased.
// dosemu2 converts a host name from UTF-8 to the DOS code page first; here every byte from
// 0x80 up is taken as it stands (as the board's CP437 byte, counted as a signed char in the
// checksum, as dosemu2 counts it on a PC), only A to Z count as upper case and only a to z
// change case.
//
// Several entries of one directory can come to the same name: names that differ only in
// case, or long names whose aliases coincide. Then the entry whose host name is that name
// exactly keeps it (so the exact match of a lookup and the listing agree), else the one
// whose host name is the smallest in byte order. Each other entry gets an alias of its own:
// the classic form with its check value and the three after it ("foo.zip" beside FOO.ZIP
// first tries its classic alias), then, a base character less and a check character more
// each time, four values from a second checksum of its host name, down to "~" and seven
// check characters, where it goes on until one is free. Those entries are served in byte
// order of their host names, each taking the first of its aliases that no entry shows yet;
// so the host's listing order never decides, and an entry's name depends on its own host
// name and on those it collides with only.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dos_names {

/// True for a byte that may stand in an upper-case 8.3 name part.
bool IsNameChar(unsigned char c);

/// True when the host name is shown as itself (see above; "." and ".." count).
bool IsShortName(std::string_view name);

/// The host name in its classic alias form (see above), upper-cased, whatever the name.
std::string ClassicAlias(std::string_view host_name);

/// The name under which an entry is shown unless it collides: the upper-cased name (a
/// trailing dot dropped) when it is an 8.3 name, else its classic alias.
std::string OwnShortName(std::string_view host_name);

/// True when of two host names that come to the same `shown` name, `name` keeps it rather
/// than `other`.
bool KeepsBefore(std::string_view shown, std::string_view name, std::string_view other);

/// The names under which the directory search shows the entries of one directory, in
/// the order of `host_names`, which must hold every name of that directory ("." and
/// ".." stay as they are). Takes time in proportion to the number of names (and the
/// sort of those that collide).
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
