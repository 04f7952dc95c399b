#include "platform/dos_names.h"

#include <algorithm>
#include <cstddef>
#include <set>

namespace platform::dos_names {
namespace {

constexpr std::size_t kBaseMax = 8;
constexpr std::size_t kExtensionMax = 3;
constexpr std::size_t kFieldBytes = kBaseMax + kExtensionMax;
constexpr std::string_view kPunctuationNameChars = "$#@()!%{}`~_-'^&";

bool IsValidPart(std::string_view part, std::size_t max) {
  if (part.empty() || part.size() > max) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return IsNameChar(static_cast<unsigned char>(c)); });
}

std::string NameCharsOnly(std::string_view text, std::size_t max) {
  std::string kept;
  for (char c : UpperAscii(text)) {
    if (kept.size() == max) break;
    if (IsNameChar(static_cast<unsigned char>(c))) kept += c;
  }
  return kept;
}

// Fills one field from `text` up to its end; a "*" fills the rest with "?".
void FillField(std::string_view text, char* field, std::size_t width) {
  for (std::size_t i = 0; i < width && i < text.size(); ++i) {
    if (text[i] == '*') {
      std::fill(field + i, field + width, '?');
      return;
    }
    field[i] = text[i];
  }
}

std::string AliasFor(std::string_view host_name, const std::set<std::string>& taken) {
  std::string_view rest = host_name;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::string_view base = rest;
  std::string_view extension;
  if (std::size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    base = rest.substr(0, dot);
    extension = rest.substr(dot + 1);
  }
  std::string clean_base = NameCharsOnly(base, kBaseMax);
  if (clean_base.empty()) clean_base.push_back('_');
  const std::string tail = NameCharsOnly(extension, kExtensionMax);
  for (unsigned long n = 1;; ++n) {
    const std::string number = std::to_string(n);
    const std::size_t marked = number.size() + 1;  // "~" and the number
    const std::size_t stem_bytes = marked < kBaseMax ? kBaseMax - marked : 0;
    std::string alias(clean_base, 0, stem_bytes);
    alias += '~';
    alias += number;
    if (!tail.empty()) {
      alias += '.';
      alias += tail;
    }
    if (taken.count(alias) == 0) return alias;
  }
}

}  // namespace

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool IsNameChar(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return kPunctuationNameChars.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsShortName(std::string_view name) {
  std::string upper = UpperAscii(name);
  std::string_view view = upper;
  std::size_t dot = view.find('.');
  if (dot == std::string_view::npos) return IsValidPart(view, kBaseMax);
  return IsValidPart(view.substr(0, dot), kBaseMax) &&
         IsValidPart(view.substr(dot + 1), kExtensionMax);
}

std::vector<std::string> ShortNames(const std::vector<std::string>& host_names) {
  std::vector<std::string> shown(host_names.size());
  std::vector<std::size_t> needing_alias;
  for (std::size_t i = 0; i < host_names.size(); ++i) {
    const std::string& name = host_names[i];
    if (name == "." || name == "..") {
      shown[i] = name;
    } else if (IsShortName(name)) {
      shown[i] = UpperAscii(name);
    } else {
      needing_alias.push_back(i);
    }
  }
  // A board's work directory holds 8.3 names only: the set of taken names is built only
  // for a directory that needs aliases.
  if (needing_alias.empty()) return shown;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < host_names.size(); ++i) {
    if (!shown[i].empty() && shown[i] != "." && shown[i] != "..") taken.insert(shown[i]);
  }
  // Byte order of the host names, not the host's listing order, decides the numbers.
  std::sort(needing_alias.begin(), needing_alias.end(),
            [&](std::size_t a, std::size_t b) { return host_names[a] < host_names[b]; });
  for (std::size_t i : needing_alias) {
    shown[i] = AliasFor(host_names[i], taken);
    taken.insert(shown[i]);
  }
  return shown;
}

bool HasWildcards(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

std::array<char, 11> FieldForm(std::string_view name) {
  std::array<char, kFieldBytes> fields;
  fields.fill(' ');
  std::string upper = UpperAscii(name);
  std::string_view view = upper;
  if (view == "." || view == "..") {
    FillField(view, fields.data(), kBaseMax);
    return fields;
  }
  std::size_t dot = view.find('.');
  FillField(view.substr(0, dot), fields.data(), kBaseMax);
  if (dot != std::string_view::npos) {
    std::string_view extension = view.substr(dot + 1);
    extension = extension.substr(0, extension.find('.'));
    FillField(extension, fields.data() + kBaseMax, kExtensionMax);
  }
  return fields;
}

bool MatchesPattern(std::string_view pattern, std::string_view short_name) {
  std::array<char, kFieldBytes> want = FieldForm(pattern);
  std::array<char, kFieldBytes> have = FieldForm(short_name);
  for (std::size_t i = 0; i < kFieldBytes; ++i) {
    if (want[i] != '?' && want[i] != have[i]) return false;
  }
  return true;
}

}  // namespace platform::dos_names
