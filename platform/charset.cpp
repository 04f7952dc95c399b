// The character set of the sysop's terminal, from the locale's variables. The programs never
// call setlocale (it reads the locale files, at every start): the variables are read as the
// C library reads them, which is all that tells whether the terminal takes UTF-8.
#include <cstdlib>
#include <string>

#include "platform/code_page.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};

struct CharsetState {
  bool decided = false;
  bool utf8 = false;
  const char* name = nullptr;  // the variable that decided it, and its value
  const char* value = nullptr;
};
CharsetState charset = {};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The C library's name of a character set: letters and digits only, in lower case, so that
// "UTF-8", "utf8" and "Utf_8" are one.
std::string Normalised(std::string_view codeset) {
  std::string name;
  for (char c : codeset) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name += Lower(c);
    }
  }
  return name;
}

void Decide() {
  if (charset.decided) return;
  charset.decided = true;
  for (const char* name : kLocaleVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    charset.name = name;
    charset.value = value;
    // language_territory.codeset@modifier
    std::string_view locale = value;
    const std::size_t dot = locale.find('.');
    if (dot != std::string_view::npos) {
      std::string_view codeset = locale.substr(dot + 1);
      codeset = codeset.substr(0, codeset.find('@'));
      charset.utf8 = Normalised(codeset) == "utf8";
    }
    return;
  }
}

}  // namespace

bool LocaleIsUtf8() {
  Decide();
  return charset.utf8;
}

std::string LocaleSetting() {
  Decide();
  if (charset.name == nullptr) return "no LC_ALL, LC_CTYPE or LANG";
  return std::string(charset.name) + "=" + charset.value;
}

std::string LocaleText(std::string_view cp437) {
  if (!LocaleIsUtf8()) return std::string(cp437);
  return code_page::TerminalUtf8(cp437);
}

}  // namespace platform
