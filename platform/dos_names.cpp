#include "platform/dos_names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace platform::dos_names {
namespace {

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

// The characters of CP437's bytes 0x80 to 0xFF.
constexpr std::array<char32_t, 128> kHighCharacters = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// The characters the PC shows for bytes 0x01 to 0x1F, and for 0x7F.
constexpr std::array<char32_t, 32> kLowCharacters = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 0x08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 0x18
};
constexpr char32_t kDeleteCharacter = 0x2302;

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

// The code page's byte for a character; false when it has none.
bool ByteOf(char32_t character, unsigned char& byte) {
  if (character >= 0x20 && character < 0x7F) {
    byte = static_cast<unsigned char>(character);
    return true;
  }
  if (character == kDeleteCharacter) {
    byte = 0x7F;
    return true;
  }
  for (std::size_t i = 0; i < kHighCharacters.size(); ++i) {
    if (kHighCharacters[i] == character) {
      byte = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  for (std::size_t i = 1; i < kLowCharacters.size(); ++i) {
    if (kLowCharacters[i] == character) {
      byte = static_cast<unsigned char>(i);
      return true;
    }
  }
  return false;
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

char32_t CharacterOf(unsigned char byte) {
  if (byte >= 0x80) return kHighCharacters[byte - 0x80];
  if (byte == 0x7F) return kDeleteCharacter;
  if (byte > 0 && byte < 0x20) return kLowCharacters[byte];
  return byte;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One character of UTF-8 from `at`, which it moves past it, read as the C library reads it
// under a UTF-8 locale (and so dosemu2): the old forms of up to six bytes, to 0x7FFFFFFF,
// count too. False for bytes that are not UTF-8 so: a stray continuation byte, a cut
// sequence, an overlong form or a surrogate.
bool NextUtf8(std::string_view text, std::size_t& at, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    c = lead;
    ++at;
    return true;
  }
  std::size_t extra = 0;  // continuation bytes
  char32_t least = 0;     // below it, the form is overlong
  if (lead < 0xC0) {
    return false;
  } else if (lead < 0xE0) {
    extra = 1;
    least = 0x80;
  } else if (lead < 0xF0) {
    extra = 2;
    least = 0x800;
  } else if (lead < 0xF8) {
    extra = 3;
    least = 0x10000;
  } else if (lead < 0xFC) {
    extra = 4;
    least = 0x200000;
  } else if (lead < 0xFE) {
    extra = 5;
    least = 0x4000000;
  } else {
    return false;
  }
  if (text.size() - at <= extra) return false;
  c = lead & (0x3Fu >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return false;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < least || (c >= 0xD800 && c <= 0xDFFF)) return false;
  at += extra + 1;
  return true;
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
    if (!NextUtf8(host_name, at, c)) {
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
  for (char c : dos_name) AppendUtf8(CharacterOf(static_cast<unsigned char>(c)), host);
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
