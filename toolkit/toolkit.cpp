#include "toolkit/toolkit.h"

#include "platform/platform.h"

namespace toolkit {
namespace {

constexpr std::size_t kPatternMax = 67;

char UpperChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 'a' && byte <= 'z') return static_cast<char>(byte - 0x20);
  switch (byte) {
    case 0x84:
      return static_cast<char>(0x8E);  // ä
    case 0x94:
      return static_cast<char>(0x99);  // ö
    case 0x81:
      return static_cast<char>(0x9A);  // ü
    default:
      return c;
  }
}

/// The leftmost position at or after `from` where the folded pattern stands in the folded
/// text, or npos.
std::size_t FindFolded(std::string_view pattern, std::string_view text, std::size_t from) {
  if (pattern.empty() || pattern.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + pattern.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < pattern.size() && UpperChar(text[at + i]) == UpperChar(pattern[i])) ++i;
    if (i == pattern.size()) return at;
  }
  return std::string_view::npos;
}

}  // namespace

Text255 UpperText(std::string_view text) {
  Text255 upper(text);
  for (std::size_t i = 0; i < upper.Length(); ++i) upper[i] = UpperChar(upper[i]);
  return upper;
}

Text255 TrimText(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return Text255();
  const std::size_t last = text.find_last_not_of(' ');
  Text255 trimmed(text.substr(first, last - first + 1));
  for (std::size_t i = 0; i < trimmed.Length(); ++i) {
    if (trimmed[i] == '\t') trimmed[i] = ' ';
  }
  return trimmed;
}

// Every search starts again at the beginning of the text, so an occurrence that a
// replacement forms with the characters before it is replaced too. A replacement that
// brings the pattern back would make that endless; the search then resumes behind the
// replacement instead, which still reaches every occurrence that stood in the text.
void ReplaceAll(std::string_view pattern, std::string_view replacement, Text255& text) {
  const BoundedText<kPatternMax> cut_pattern(pattern);
  const BoundedText<kPatternMax> cut_replacement(replacement);
  const std::string_view p = cut_pattern.View();
  const std::string_view r = cut_replacement.View();
  const bool brings_back = FindFolded(p, r, 0) != std::string_view::npos;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = FindFolded(p, text.View(), brings_back ? from : 0);
    if (at == std::string_view::npos) return;
    Text255 changed(text.View().substr(0, at));
    changed.Append(r);
    changed.Append(text.View().substr(at + p.size()));
    text = changed;
    from = at + r.size();
  }
}

bool FileExists(std::string_view name) {
  const Text79 cut(name);
  bool found = false;
  platform::FindEntries(
      cut, platform::kAttrAnyEntry,
      [&found](const platform::DirEntry&) {
        found = true;
        return false;
      },
      platform::EntryDetail::kNameOnly);
  return found;
}

void DeleteFile(std::string_view name) {
  const Text79 cut(name);
  if (!FileExists(cut)) return;
  platform::SetAttributes(cut, platform::kAttrArchive);
  platform::EraseFile(cut);
}

std::int32_t HundredthsSinceMidnight() {
  const platform::TimeOfDayValue now = platform::TimeOfDay();
  return static_cast<std::int32_t>(now.hour) * 360000 +
         static_cast<std::int32_t>(now.minute) * 6000 +
         static_cast<std::int32_t>(now.second) * 100 + static_cast<std::int32_t>(now.hundredths);
}

void Init() {
  const int count = platform::ArgumentCount();
  for (int i = 1; i <= count; ++i) {
    if (UpperText(platform::ProgramArgument(i)) == "/HIGH") platform::SmallFontTextMode();
  }
}

}  // namespace toolkit
