/*
 * Turns the text of a board's settings file into a list of settings, looks one up by name, and
 * words the sysop's warnings about names and values. Parsing keeps the settings in file order,
 * duplicates included; Find walks that list from its end and SettingsWarnings from its start. The
 * warnings get their suggestions from LikelyName, which measures a name against the known ones
 * with EditDistance. No state is kept between calls. Trouble in the text is reported in fields of
 * the result, so a caller has to look at those before it relies on the lines.
 */
#include "node/settings.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "platform/ascii.h"

namespace node {
namespace {

// The names that count in a board's settings: what KELVO and the programs it starts read,
// what the console takes from the terminal, and kelvo-node's own. DOSDRIVE_A to DOSDRIVE_Z
// are added where they are compared.
constexpr std::string_view kKnownNames[] = {
    "RA",
    "COMSPEC",
    "PATH",
    "TEMP",
    "TMP",
    "TZ",
    "TERM",
    "NO_COLOR",
    "LANG",
    "LC_CTYPE",
    "LC_ALL",
    "KELVO_PROGRAM",
    "KELVO_BANNER_ROOT",
};
constexpr std::string_view kDrivePrefix = "DOSDRIVE_";
// kelvo-node sets it to the node's banner folder, whatever the file says.
constexpr std::string_view kBannerFolderName = "KELVOTMP";
constexpr std::size_t kShortName = 4;  // a name this long is one letter off at most

// As the C locale's [[:space:]]: what a blank line and the blanks before a name hold.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Narrower than IsSpace: only a space or tab at a value's end brings quotes in Shown or a warning.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

bool IsKnown(std::string_view name) {
  // The length test makes back() the one character after the prefix: DOSDRIVE_C passes, DOSDRIVE_c
  // and DOSDRIVE_CD do not. The comparison minds case, so LikelyName passes upper case.
  if (name.size() == kDrivePrefix.size() + 1 && name.starts_with(kDrivePrefix)) {
    return name.back() >= 'A' && name.back() <= 'Z';
  }
  return std::find(std::begin(kKnownNames), std::end(kKnownNames), name) != std::end(kKnownNames);
}

/// Calls `visit` with every known name.
template <typename Visit>
void ForEachKnownName(Visit visit) {
  for (std::string_view known : kKnownNames) visit(known);
  // One buffer serves all the drive names, so a view handed to `visit` holds its letter only
  // during that call; a visitor that keeps a name must copy it.
  std::string drive(kDrivePrefix);
  drive += 'A';
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    drive.back() = letter;
    visit(std::string_view(drive));
  }
}

/// The setting on one line, or false when the line is no NAME=value line.
bool ParseLine(std::string_view line, Setting& setting) {
  std::size_t at = 0;
  while (at < line.size() && IsSpace(line[at])) ++at;
  const std::size_t name_start = at;
  if (at == line.size() || !(IsLetter(line[at]) || line[at] == '_')) return false;
  while (at < line.size() && IsNameChar(line[at])) ++at;
  // A blank ends the name scan, so "A =1" fails here. `setting` is still untouched on each false
  // return.
  if (at == line.size() || line[at] != '=') return false;
  setting.name = line.substr(name_start, at - name_start);
  std::string_view value = line.substr(at + 1);
  // At least two characters are needed, or a lone quote would count as both ends of a pair. Just
  // the outer pair goes: ''x'' gives 'x'.
  setting.quoted = value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
                   value.back() == value.front();
  if (setting.quoted) value = value.substr(1, value.size() - 2);
  setting.value = value;
  return true;
}

}  // namespace

Settings ParseSettings(std::string_view text) {
  Settings settings;
  if (text.find('\0') != std::string_view::npos) {
    settings.has_nul = true;
    return settings;
  }
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // Without a line feed, end + 1 would pass the end of the text, which remove_prefix does not
    // allow: for a last "B=2", end is 3 and 3 characters go, not 4.
    text.remove_prefix(std::min(end + 1, text.size()));
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = std::find_if_not(line.begin(), line.end(), IsSpace) - line.begin();
    if (first == line.size() || line[first] == '#') continue;
    Setting setting;
    if (!ParseLine(line, setting)) {
      // Settings read before the bad line stay in the result: "A=1" and then "export FOO" gives
      // one setting and bad_line 2.
      settings.bad_line = number;
      settings.bad_text = line;
      return settings;
    }
    setting.line = number;
    settings.lines.push_back(std::move(setting));
  }
  return settings;
}

const Setting* Find(const Settings& settings, std::string_view name) {
  for (auto it = settings.lines.rbegin(); it != settings.lines.rend(); ++it) {
    // The pointer leads into `settings`, so it holds only while that object lives and its lines
    // are not changed.
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::string Shown(std::string_view value) {
  if (value.empty() || !IsBlank(value.back())) return std::string(value);
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted.append(1, '"').append(value).append(1, '"');
  return quoted;
}

// After row i is filled, row[j] is the cost of turning the first i letters of `a` into the first j
// of `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: the one before the last, the last, and the one being filled.
  std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  // From an empty name, j letters take j insertions.
  std::iota(last.begin(), last.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      // In turn: delete a letter of `a`, insert one of `b`, or change one, which is free when the
      // letters match.
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
      // Two neighbours swapped cost one edit on top of the row two back: PTAH to PATH is 1, where
      // changes alone would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // The two swaps move each row back by one; the oldest becomes `row`, to be overwritten. The
    // finished row thus ends up in `last`, which is also right when `a` is empty.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::string LikelyName(std::string_view name) {
  const std::string upper = platform::ascii::Upper(name);
  if (IsKnown(upper)) return upper;
  std::string likely;
  std::size_t best = 0;
  ForEachKnownName([&](std::string_view known) {
    // The known name's length sets the limit: RA and TEMP allow one edit, COMSPEC two.
    const std::size_t allowed = known.size() <= kShortName ? 1 : 2;
    // No fewer edits than the lengths differ by.
    const std::size_t longer = std::max(upper.size(), known.size());
    if (longer - std::min(upper.size(), known.size()) > allowed) return;
    const std::size_t distance = EditDistance(upper, known);
    // On a tie the name visited first stays: DOSDRIVE_1 is one edit from every drive name and
    // gives DOSDRIVE_A.
    if (distance <= allowed && (likely.empty() || distance < best)) {
      likely = known;
      best = distance;
    }
  });
  return likely;
}

std::vector<std::string> SettingsWarnings(const Settings& settings, std::string_view file,
                                          bool values_too) {
  std::vector<std::string> warnings;
  for (const Setting& setting : settings.lines) {
    const std::string where = std::string(file) + ":" + std::to_string(setting.line) + ": ";
    const std::string& name = setting.name;
    // Comes first, so a name with any lower-case letter gets this warning and none of the other
    // name warnings.
    if (std::any_of(name.begin(), name.end(), IsLower)) {
      const std::string likely = LikelyName(name);
      std::string line = where + name +
                         " is not in upper case, so it counts for nothing (DOS names are upper "
                         "case)";
      // Equal means that case alone is wrong, so "Ra" gets a plain "write RA"; "comspc" is
      // misspelt too and gets a question.
      if (likely == platform::ascii::Upper(name)) {
        line += ": write " + likely;
      } else if (!likely.empty()) {
        line += ": is " + likely + " meant?";
      }
      warnings.push_back(std::move(line));
    } else if (name == kBannerFolderName) {
      warnings.push_back(where + name +
                         " counts for nothing: kelvo-node sets it to the node's banner folder "
                         "(set KELVO_BANNER_ROOT instead)");
    } else if (const std::string likely = LikelyName(name); !likely.empty() && likely != name) {
      warnings.push_back(where + name + " is no name that KELVO or kelvo-node uses: is " + likely +
                         " meant?");
    }
    // Apart from the name checks, so one setting can give two warnings, the name's first.
    if (values_too && !setting.quoted && !setting.value.empty() && IsBlank(setting.value.back())) {
      warnings.push_back(where + "the value of " + name + ", " + Shown(setting.value) +
                         ", ends in blanks, which are part of it: remove them, or put the value "
                         "in quotes where they are meant");
    }
  }
  return warnings;
}

}  // namespace node
