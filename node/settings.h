// The board's settings file: one NAME=value a line, read as data (no shell ever reads it),
// and what a sysop is told about lines that do not do what they seem to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace node {

struct Setting {
  std::string name;
  std::string value;    // as written, one pair of quotes around it dropped
  bool quoted = false;  // the quotes were there
  std::size_t line = 0;
};

struct Settings {
  std::vector<Setting> lines;  // every setting in file order; a later one of a name wins
  bool has_nul = false;        // a NUL byte: no text file, and nothing else is read
  std::size_t bad_line = 0;    // the first line that is no NAME=value line; 0 for none
  std::string bad_text;        // that line, its CRs at the end dropped
};

/// Reads the file's bytes: blank lines and lines whose first non-blank is "#" are skipped;
/// any run of CRs at a line's end counts for nothing; a last line needs no line feed. Stops
/// at the first line that is no NAME=value line (a name of letters, digits and "_" that
/// does not begin with a digit, blanks before it allowed, none before the "=").
Settings ParseSettings(std::string_view text);

/// The setting that counts for `name` (the last of that name), or nullptr.
const Setting* Find(const Settings& settings, std::string_view name);

/// The value as a message shows it: in double quotes when it ends in a blank (or a tab),
/// which would not show otherwise; else as it stands.
std::string Shown(std::string_view value);

/// The number of one-letter edits (an insertion, a deletion, a change or two neighbours
/// swapped) that turn one name into the other.
std::size_t EditDistance(std::string_view a, std::string_view b);

/// The name a board's settings use whose upper case `name` is, or from which the upper case
/// of `name` is one letter off (two for a name longer than four); empty when none is.
std::string LikelyName(std::string_view name);

/// Lines for the sysop about settings that do not do what they seem to: a name in lower
/// case, which no DOS program sees; a name one or two letters from one that counts; a
/// KELVOTMP, which kelvo-node sets itself; and, when `values_too`, a value that ends in
/// blanks without quotes. Each line is "<file>:<line>: ...", in file order.
std::vector<std::string> SettingsWarnings(const Settings& settings, std::string_view file,
                                          bool values_too);

}  // namespace node
