#include "platform/dos_names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "platform/ascii.h"

namespace platform::dos_names {
namespace {

constexpr std::size_t kBaseMax = 8;
constexpr std::size_t kExtensionMax = 3;
constexpr std::size_t kFieldBytes = kBaseMax + kExtensionMax;
constexpr std::size_t kShortNameMax = kBaseMax + 1 + kExtensionMax;
constexpr std::string_view kPunctuationNameChars = "$#@()!%{}`~_-'^&";

// The alias form: up to five base characters, "~", check characters, the extension.
constexpr std::size_t kAliasBaseMax = 5;
constexpr std::size_t kClassicCheckWidth = 2;
constexpr std::string_view kCheckDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-!@#$%";
constexpr std::uint64_t kCheckBase = kCheckDigits.size();
constexpr std::string_view kNoBaseExtension = "___";
// The dosemu2 checksum turns its shift around every 15 bytes.
constexpr unsigned kChecksumPeriod = 15;
// Check values tried in each form of a further alias before the base gives up a character.
constexpr std::uint64_t kStepsPerForm = 4;

// A byte that the alias keeps from a host name: a name character in either case.
bool IsHostNameChar(char c) { return IsNameChar(static_cast<unsigned char>(ascii::Upper(c))); }

bool HasUpperCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// dosemu2's checksum. The byte is a signed char, as on a PC; the sum is an int that is taken
// as an unsigned 64-bit number before the remainder, so a negative one wraps that way.
std::uint64_t ClassicChecksum(std::string_view text) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(text[i])));
    const unsigned shift = static_cast<unsigned>(i % kChecksumPeriod);
    sum ^= (c << shift) ^ (c >> (kChecksumPeriod - shift));
  }
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(sum)));
}

// The second checksum, for the further aliases: FNV-1a, which spreads far better.
std::uint64_t SpreadChecksum(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// What an alias takes from its host name.
struct AliasParts {
  std::string base;       // up to five name characters, upper-cased
  std::string extension;  // up to three, upper-cased; empty for none
  std::uint64_t check = 0;
};

AliasParts PartsOf(std::string_view name) {
  AliasParts parts;
  const std::size_t dot = name.rfind('.');
  std::string_view summed = name;
  std::string_view base_source = name;
  if (dot != std::string_view::npos) {
    const std::string_view after = name.substr(dot + 1);
    // A short extension all in lower case is left out of the sum.
    if (!after.empty() && after.size() <= kExtensionMax && !HasUpperCase(after)) {
      summed = name.substr(0, dot);
    }
    if (dot == 0) {
      parts.extension = kNoBaseExtension;
    } else {
      base_source = name.substr(0, dot);
      for (char c : after) {
        if (parts.extension.size() == kExtensionMax) break;
        if (IsHostNameChar(c)) parts.extension += ascii::Upper(c);
      }
    }
  }
  for (char c : base_source) {
    if (parts.base.size() == kAliasBaseMax) break;
    if (c != '.' && IsHostNameChar(c)) parts.base += ascii::Upper(c);
  }
  parts.check = ClassicChecksum(summed);
  return parts;
}

std::string AliasForm(std::string_view base, std::size_t width, std::uint64_t value,
                      std::string_view extension) {
  std::string alias(base);
  alias += '~';
  std::string digits(width, '0');
  for (std::size_t i = width; i-- > 0;) {
    digits[i] = kCheckDigits[value % kCheckBase];
    value /= kCheckBase;
  }
  alias += digits;
  if (!extension.empty()) {
    alias += '.';
    alias += extension;
  }
  return alias;
}

std::uint64_t CheckValues(std::size_t width) {
  std::uint64_t values = 1;
  for (std::size_t i = 0; i < width; ++i) values *= kCheckBase;
  return values;
}

// The first alias of `host_name` that is not taken, trying the classic form from the next
// check value on, then forms with a shorter base and a longer check.
std::string FurtherAlias(std::string_view host_name, const std::unordered_set<std::string>& taken) {
  const AliasParts parts = PartsOf(host_name);
  const std::uint64_t spread = SpreadChecksum(host_name);
  for (std::size_t cut = 0; cut <= kAliasBaseMax; ++cut) {
    const std::size_t width = kClassicCheckWidth + cut;
    const std::uint64_t values = CheckValues(width);
    const std::string_view base = std::string_view(parts.base).substr(0, kAliasBaseMax - cut);
    const std::uint64_t start = cut == 0 ? parts.check : spread;
    // The last form has room for far more names than any directory holds, so it goes on
    // until one is free.
    const bool last = cut == kAliasBaseMax;
    for (std::uint64_t step = 0; last || step < kStepsPerForm; ++step) {
      std::string alias = AliasForm(base, width, (start + step) % values, parts.extension);
      if (taken.count(alias) == 0) return alias;
    }
  }
  return std::string();  // not reached
}

bool IsValidPart(std::string_view part, std::size_t max) {
  if (part.empty() || part.size() > max) return false;
  return std::all_of(part.begin(), part.end(), IsHostNameChar);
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

}  // namespace

bool IsNameChar(unsigned char c) {
  // Every name of a large directory passes here several times: a table answers at once.
  static constexpr std::array<bool, 256> kTable = [] {
    std::array<bool, 256> table{};
    for (int b = 0x80; b < 0x100; ++b) table[b] = true;
    for (int b = 'A'; b <= 'Z'; ++b) table[b] = true;
    for (int b = '0'; b <= '9'; ++b) table[b] = true;
    for (char b : kPunctuationNameChars) table[static_cast<unsigned char>(b)] = true;
    return table;
  }();
  return kTable[c];
}

bool IsShortName(std::string_view name) {
  if (name == "." || name == "..") return true;
  if (name.empty() || name.size() > kShortNameMax) return false;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IsValidPart(name, kBaseMax);
  if (!IsValidPart(name.substr(0, dot), kBaseMax)) return false;
  const std::string_view extension = name.substr(dot + 1);
  // "NAME." is NAME: a trailing dot is an empty extension.
  return extension.empty() || IsValidPart(extension, kExtensionMax);
}

std::string ClassicAlias(std::string_view host_name) {
  const AliasParts parts = PartsOf(host_name);
  return AliasForm(parts.base, kClassicCheckWidth, parts.check % CheckValues(kClassicCheckWidth),
                   parts.extension);
}

std::string OwnShortName(std::string_view host_name) {
  if (host_name == "." || host_name == "..") return std::string(host_name);
  if (!IsShortName(host_name)) return ClassicAlias(host_name);
  if (host_name.back() == '.') host_name.remove_suffix(1);
  return ascii::Upper(host_name);
}

bool KeepsBefore(std::string_view shown, std::string_view name, std::string_view other) {
  if (other == shown) return false;
  return name == shown || name < other;
}

std::vector<std::string> ShortNames(const std::vector<std::string>& host_names) {
  std::vector<std::string> shown(host_names.size());
  // For each name shown, the entry that keeps it: its exact host name, else the smallest.
  std::unordered_map<std::string, std::size_t> keeper;
  keeper.reserve(host_names.size());
  bool collided = false;
  for (std::size_t i = 0; i < host_names.size(); ++i) {
    shown[i] = OwnShortName(host_names[i]);
    auto [at, added] = keeper.emplace(shown[i], i);
    if (added) continue;
    collided = true;
    if (KeepsBefore(shown[i], host_names[i], host_names[at->second])) at->second = i;
  }
  if (!collided) return shown;

  std::vector<std::size_t> others;
  std::unordered_set<std::string> taken;
  taken.reserve(host_names.size());
  for (std::size_t i = 0; i < host_names.size(); ++i) {
    if (keeper.at(shown[i]) != i) others.push_back(i);
    taken.insert(shown[i]);
  }
  std::sort(others.begin(), others.end(),
            [&](std::size_t a, std::size_t b) { return host_names[a] < host_names[b]; });
  for (std::size_t i : others) {
    shown[i] = FurtherAlias(host_names[i], taken);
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
  std::string upper = ascii::Upper(name);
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
