#include "platform/code_page.h"

#include <array>
#include <cstdio>

namespace platform::code_page {
namespace {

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

// The UTF-8 of kHighCharacters, made once at compile time: the console writes it for every
// such byte, with no allocation.
struct Utf8Form {
  std::array<char, 3> bytes{};
  std::size_t length = 0;
};
constexpr std::array<Utf8Form, 128> kHighUtf8 = [] {
  std::array<Utf8Form, 128> forms{};
  for (std::size_t i = 0; i < kHighCharacters.size(); ++i) {
    const char32_t c = kHighCharacters[i];
    Utf8Form& form = forms[i];
    if (c < 0x800) {
      form.bytes = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0};
      form.length = 2;
    } else {
      form.bytes = {static_cast<char>(0xE0 | (c >> 12)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
      form.length = 3;
    }
  }
  return forms;
}();

constexpr char32_t kLastUnicode = 0x10FFFF;
constexpr char32_t kLastC1 = 0x9F;
constexpr char kNoByte = '?';

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void AppendEscaped(std::string_view bytes, std::string& out) {
  for (char c : bytes) {
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\x%02X",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += escaped;
  }
}

}  // namespace

char32_t CharacterOf(unsigned char byte) {
  if (byte >= 0x80) return kHighCharacters[byte - 0x80];
  if (byte == 0x7F) return kDeleteCharacter;
  if (byte > 0 && byte < 0x20) return kLowCharacters[byte];
  return byte;
}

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

bool NextUtf8(std::string_view text, std::size_t& at, char32_t& character) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    character = lead;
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
  char32_t c = lead & (0x3Fu >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return false;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < least || (c >= 0xD800 && c <= 0xDFFF)) return false;
  character = c;
  at += extra + 1;
  return true;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t ignored = 0;
    if (!NextUtf8(text, at, ignored)) return false;
  }
  return true;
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

std::string_view Utf8OfHighByte(unsigned char byte) {
  const Utf8Form& form = kHighUtf8[(byte - 0x80) & 0x7F];
  return std::string_view(form.bytes.data(), form.length);
}

std::string TerminalUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size() + cp437.size() / 2);
  for (char c : cp437) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += Utf8OfHighByte(byte);
    }
  }
  return out;
}

std::string DosScreenText(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = 0;
    if (!NextUtf8(utf8, at, c)) {
      out += utf8[at++];
      continue;
    }
    unsigned char byte = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (ByteOf(c, byte)) {
      out += static_cast<char>(byte);
    } else {
      out += kNoByte;
    }
  }
  return out;
}

std::string Printable(std::string_view text, bool utf8) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x20 || lead == 0x7F) {
      AppendEscaped(text.substr(at, 1), out);
      ++at;
      continue;
    }
    if (lead < 0x80 || !utf8) {
      out += text[at++];
      continue;
    }
    const std::size_t start = at;
    char32_t c = 0;
    if (!NextUtf8(text, at, c)) {
      AppendEscaped(text.substr(at, 1), out);
      ++at;
    } else if (c <= kLastC1 || c > kLastUnicode) {
      AppendEscaped(text.substr(start, at - start), out);
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

}  // namespace platform::code_page
