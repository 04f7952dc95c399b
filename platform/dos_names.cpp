#include "platform/dos_names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "platform/code_page.h"

namespace platform::dos_names {
namespace {

using code_page::ByteOf;
using code_page::CharacterOf;

constexpr std::size_t kBaseMax = 8;
constexpr std::size_t kExtensionMax = 3;
constexpr std::size_t kFieldBytes = kBaseMax + kExtensionMax;
constexpr std::size_t kShortNameMax = kBaseMax + 1 + kExtensionMax;
constexpr std::string_view kPunctuationNameChars = "$#@()!%{}`~_-'^&";

// The alias form: up to five base characters, "~", two check characters, the extension.
constexpr std::size_t kAliasBaseMax = 5;
constexpr std::string_view kCheckDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-!@#$%";
constexpr std::uint64_t kCheckBase = kCheckDigits.size();
constexpr std::string_view kNoBaseExtension = "___";
// The dosemu2 checksum turns its shift around every 15 bytes.
constexpr unsigned kChecksumPeriod = 15;

// What a character the code page cannot hold becomes, and one beyond the 16-bit range.
constexpr unsigned char kUnmapped = '?';
constexpr unsigned char kBeyondBmp = '_';
constexpr char32_t kLastBmp = 0xFFFF;

// Characters the code page lacks and the one dosemu2 puts in their place.
constexpr std::pair<char32_t, char32_t> kApproximations[] = {
    {0x00C0, 'A'},  {0x00C1, 'A'}, {0x00C2, 'A'},    {0x00C3, 'A'}, {0x00C8, 'E'},
    {0x00CA, 'E'},  {0x00CB, 'E'}, {0x00CC, 'I'},    {0x00CD, 'I'}, {0x00CE, 'I'},
    {0x00CF, 'I'},  {0x00D0, 'd'}, {0x00D2, 'O'},    {0x00D3, 'O'}, {0x00D4, 'O'},
    {0x00D5, 'O'},  {0x00D7, 'x'}, {0x00D8, 0x03C6}, {0x00D9, 'U'}, {0x00DA, 'U'},
    {0x00DE, 'P'},  {0x00E3, 'a'}, {0x00F0, 'd'},    {0x00F5, 'o'}, {0x00F8, 0x03C6},
    {0x00FD, 'y'},  {0x00FE, 'p'}, {0x00A6, '|'},    {0x00A8, '"'}, {0x00AD, '-'},
    {0x00B4, '\''}, {0x00B8, ','}, {0x00B3, 0x207F}, {0x0131, '.'},
};

// dosemu2's case of the bytes from 0x80 up, where it differs from the byte itself: the
// Unicode case of the character, put back into the code page as above, "?" where that fails.
constexpr std::pair<unsigned char, unsigned char> kUpperHigh[] = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 'A'}, {0x84, 0x8E}, {0x85, 'A'},  {0x86, 0x8F}, {0x87, 0x80},
    {0x88, 'E'},  {0x89, 'E'},  {0x8A, 'E'}, {0x8B, 'I'},  {0x8C, 'I'},  {0x8D, 'I'},  {0x91, 0x92},
    {0x93, 'O'},  {0x94, 0x99}, {0x95, 'O'}, {0x96, '?'},  {0x97, 'U'},  {0x98, '?'},  {0x9F, '?'},
    {0xA0, 'A'},  {0xA1, 'I'},  {0xA2, 'O'}, {0xA3, 'U'},  {0xA4, 0xA5}, {0xE0, '?'},  {0xE3, '?'},
    {0xE5, 0xE4}, {0xE6, '?'},  {0xE7, '?'}, {0xEB, '?'},  {0xED, 0xE8}, {0xEE, '?'},
};
constexpr std::pair<unsigned char, unsigned char> kLowerHigh[] = {
    {0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82}, {0x92, 0x91},
    {0x99, 0x94}, {0x9A, 0x81}, {0xA5, 0xA4}, {0xE2, '?'},  {0xE4, 0xE5},
    {0xE8, 0xED}, {0xE9, '?'},  {0xEA, '?'},
};
// The bytes from 0x80 up whose character is an upper-case letter.
constexpr unsigned char kUpperCaseHigh[] = {0x80, 0x8E, 0x8F, 0x90, 0x92, 0x99, 0x9A,
                                            0xA5, 0xE2, 0xE4, 0xE8, 0xE9, 0xEA};

struct CaseTables {
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
  std::array<bool, 256> is_upper{};
};

constexpr CaseTables kCase = [] {
  CaseTables tables;
  for (int b = 0; b < 256; ++b) {
    tables.upper[b] = tables.lower[b] = static_cast<unsigned char>(b);
  }
  for (int b = 'a'; b <= 'z'; ++b) tables.upper[b] = static_cast<unsigned char>(b - 'a' + 'A');
  for (int b = 'A'; b <= 'Z'; ++b) {
    tables.lower[b] = static_cast<unsigned char>(b - 'A' + 'a');
    tables.is_upper[b] = true;
  }
  for (const auto& [from, to] : kUpperHigh) tables.upper[from] = to;
  for (const auto& [from, to] : kLowerHigh) tables.lower[from] = to;
  for (unsigned char b : kUpperCaseHigh) tables.is_upper[b] = true;
  return tables;
}();

bool HasUpperCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return kCase.is_upper[static_cast<unsigned char>(c)]; });
}

unsigned char CodePageByte(char32_t character) {
  if (character > kLastBmp) return kBeyondBmp;
  unsigned char byte = 0;
  if (ByteOf(character, byte)) return byte;
  for (const auto& [from, to] : kApproximations) {
    if (from == character && ByteOf(to, byte)) return byte;
  }
  return kUnmapped;
}

// Printable ASCII is its own code-page form; a control character is not: the code page has
// graphics at those bytes, and no byte for the control character itself.
bool IsPrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// A byte that a name may hold: a name character in either case. Every byte from 0x80 up is
// one, also where its upper case is not (û is, its "?" is not).
bool IsNameCharAnyCase(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return IsNameChar(byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A')
                                               : byte);
}

// dosemu2's checksum. The byte is a signed char, as on a PC; the sum is an int that is taken
// as an unsigned 64-bit number before the remainder, so a negative one wraps that way.
std::uint64_t Checksum(std::string_view text) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(text[i])));
    const unsigned shift = static_cast<unsigned>(i % kChecksumPeriod);
    sum ^= (c << shift) ^ (c >> (kChecksumPeriod - shift));
  }
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(sum)));
}

bool IsValidPart(std::string_view part, std::size_t max) {
  if (part.empty() || part.size() > max) return false;
  return std::all_of(part.begin(), part.end(), IsNameCharAnyCase);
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

unsigned char UpperDos(unsigned char c) { return kCase.upper[c]; }
unsigned char LowerDos(unsigned char c) { return kCase.lower[c]; }

std::string UpperDos(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(UpperDos(static_cast<unsigned char>(c)));
  return upper;
}

bool ToCodePage(std::string_view host_name, std::string& dos) {
  dos.clear();
  // Nearly every host name is printable ASCII.
  if (IsPrintableAscii(host_name)) {
    dos.assign(host_name);
    return true;
  }
  dos.reserve(host_name.size());
  for (std::size_t at = 0; at < host_name.size();) {
    char32_t c = 0;
    if (!code_page::NextUtf8(host_name, at, c)) {
      dos.clear();
      return false;
    }
    dos += static_cast<char>(CodePageByte(c));
  }
  return true;
}

std::string ToHostName(std::string_view dos_name) {
  std::string host;
  host.reserve(dos_name.size());
  for (char c : dos_name) code_page::AppendUtf8(CharacterOf(static_cast<unsigned char>(c)), host);
  return host;
}

std::string LowerHostName(std::string_view dos_name) {
  std::string lower(dos_name);
  for (char& c : lower) c = static_cast<char>(LowerDos(static_cast<unsigned char>(c)));
  return ToHostName(lower);
}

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

std::string ClassicAlias(std::string_view name) {
  std::string base;
  std::string extension;
  const std::size_t dot = name.rfind('.');
  std::string_view summed = name;
  std::string_view base_source = name;
  if (dot != std::string_view::npos) {
    const std::string_view after = name.substr(dot + 1);
    // A short extension with no upper-case letter is left out of the sum.
    if (!after.empty() && after.size() <= kExtensionMax && !HasUpperCase(after)) {
      summed = name.substr(0, dot);
    }
    if (dot == 0) {
      extension = kNoBaseExtension;
    } else {
      base_source = name.substr(0, dot);
      for (char c : after) {
        if (extension.size() == kExtensionMax) break;
        if (IsNameCharAnyCase(c)) extension += c;
      }
    }
  }
  for (char c : base_source) {
    if (base.size() == kAliasBaseMax) break;
    if (c != '.' && IsNameCharAnyCase(c)) base += c;
  }
  const std::uint64_t check = Checksum(summed) % (kCheckBase * kCheckBase);
  std::string alias = UpperDos(base);
  alias += '~';
  alias += kCheckDigits[check / kCheckBase];
  alias += kCheckDigits[check % kCheckBase];
  if (!extension.empty()) {
    alias += '.';
    alias += UpperDos(extension);
  }
  return alias;
}

std::string RawShortName(std::string_view host_name) {
  if (host_name == "." || host_name == "..") return std::string(host_name);
  std::string dos;
  if (!ToCodePage(host_name, dos) || dos.empty()) return std::string();
  if (!IsShortName(dos)) return ClassicAlias(dos);
  if (dos.back() == '.') dos.pop_back();
  return UpperDos(dos);
}

std::string OwnShortName(std::string_view host_name) {
  std::string name = RawShortName(host_name);
  // A "?" is a wildcard to DOS: no open finds the entry under such a name.
  if (name.find('?') != std::string::npos) name.clear();
  return name;
}

std::vector<std::string> ShortNames(const std::vector<std::string>& host_names) {
  std::vector<std::string> shown(host_names.size());
  // For each name shown, the entry DOS opens under it: the first in host directory order,
  // unless the name's lower-case host form is an entry of its own (below).
  std::unordered_map<std::string, std::size_t> keeper;
  keeper.reserve(host_names.size());
  bool collided = false;
  for (std::size_t i = 0; i < host_names.size(); ++i) {
    shown[i] = OwnShortName(host_names[i]);
    if (shown[i].empty()) continue;
    collided |= !keeper.emplace(shown[i], i).second;
  }
  if (!collided) return shown;
  for (std::size_t i = 0; i < host_names.size(); ++i) {
    if (!shown[i].empty() && host_names[i] == LowerHostName(shown[i])) keeper[shown[i]] = i;
  }
  for (std::size_t i = 0; i < host_names.size(); ++i) {
    if (!shown[i].empty() && keeper.at(shown[i]) != i) shown[i].clear();
  }
  return shown;
}

bool HasWildcards(std::string_view name) {
  return name.find_first_of("*?") != std::string_view::npos;
}

std::array<char, 11> FieldForm(std::string_view name) {
  std::array<char, kFieldBytes> fields;
  fields.fill(' ');
  const std::string upper = UpperDos(name);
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
