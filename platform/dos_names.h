// The 8.3 naming rules: which host names DOS sees as they are, the aliases of all the
// others, and the DOS wildcard match. Pure text rules; internal to the platform.
//
// A host name is shown under its own name, upper-cased (a to z only), when that is a
// valid 8.3 name: a base of 1 to 8 name characters, optionally "." and an extension of 1
// to 3 name characters. Name characters are A to Z, 0 to 9, every byte from 0x80 up and
// $ # @ ( ) ! % { } ` ~ _ - ' ^ &.
//
// Every other name gets an alias, formed like this:
//   1. Leading dots are dropped (".bashrc" becomes "bashrc").
//   2. The rest is split at its last dot into base and extension (no dot: no extension).
//   3. Both are upper-cased, and every byte that is not a name character is dropped
//      (spaces, further dots, "+", ...). An empty base becomes "_".
//   4. For N = 1, 2, 3, ...: the first 7 - (digits of N) bytes of the base (6 for N up to
//      9), "~", N, and, when the extension is not empty, "." and its first 3 bytes. The
//      first N whose alias is not already taken is used.
// Taken are the shown names of the directory's valid 8.3 entries and the aliases already
// given. The names needing an alias are served in byte order of their host names, so
// the same set of names always gives the same aliases, whatever order the host's
// directory lists them in: "longfilename.txt" and "longfile_2.txt" in one directory are
// LONGFI~2.TXT and LONGFI~1.TXT, because "longfile_2.txt" sorts first.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace platform::dos_names {

/// The text with a to z made A to Z; every other byte is kept.
std::string UpperAscii(std::string_view text);

/// True for a byte that may stand in an upper-case 8.3 name part.
bool IsNameChar(unsigned char c);

/// True when the upper-cased name is a valid 8.3 name (see above).
bool IsShortName(std::string_view name);

/// The names under which the directory search shows the entries of one directory, in
/// the order of `host_names`, which must hold every name of that directory ("." and
/// ".." stay as they are).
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
