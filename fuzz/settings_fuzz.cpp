// The board's settings file: the input is the file. Every setting the parser gives must be
// its line as written, found again in the raw bytes beside the parser; every line it skips
// must be blank or a comment; and the warnings and quoting take any setting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "node/settings.h"

namespace {

bool Space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool NameChar(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

/// The file's lines as a reader that knows only line feeds sees them, CRs at their ends dropped.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  for (std::string& each : lines) {
    while (!each.empty() && each.back() == '\r') each.pop_back();
  }
  return lines;
}

bool Skipped(const std::string& line) {
  for (char c : line) {
    if (!Space(c)) return c == '#';
  }
  return true;
}

/// The setting written on the line, with blanks in front and quotes as the parser dropped them.
bool Written(const std::string& line, const node::Setting& setting) {
  std::size_t at = 0;
  while (at < line.size() && Space(line[at])) ++at;
  std::string value = setting.value;
  if (setting.quoted) {
    const char quote = line.back();
    if (quote != '\'' && quote != '"') return false;
    value = quote + value + quote;
  }
  return line.substr(at) == setting.name + "=" + value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const node::Settings settings = node::ParseSettings(text);
  fuzz::Check(settings.has_nul == (text.find('\0') != std::string_view::npos), "NUL byte");
  if (settings.has_nul) {
    fuzz::Check(settings.lines.empty() && settings.bad_line == 0, "nothing read past a NUL");
    return 0;
  }
  const std::vector<std::string> lines = Lines(text);
  const std::size_t read_to = settings.bad_line == 0 ? lines.size() : settings.bad_line - 1;
  fuzz::Check(read_to <= lines.size(), "bad line number");
  std::size_t next = 0;
  for (std::size_t number = 1; number <= read_to; ++number) {
    const std::string& line = lines[number - 1];
    if (Skipped(line)) continue;
    fuzz::Check(next < settings.lines.size(), "a setting line was dropped");
    const node::Setting& setting = settings.lines[next++];
    fuzz::Check(setting.line == number, "line number");
    fuzz::Check(!setting.name.empty() && NameChar(setting.name[0], true), "name start");
    for (char c : setting.name) fuzz::Check(NameChar(c, false), "name character");
    fuzz::Check(Written(line, setting), "the setting is not its line");
    fuzz::Check(node::Find(settings, setting.name) != nullptr, "find");
  }
  fuzz::Check(next == settings.lines.size(), "a setting from nowhere");
  if (settings.bad_line != 0) {
    fuzz::Check(settings.bad_text == lines[settings.bad_line - 1], "bad line text");
    fuzz::Check(!Skipped(settings.bad_text), "a skipped line called bad");
  }
  for (const node::Setting& setting : settings.lines) {
    const std::string shown = node::Shown(setting.value);
    fuzz::Check(shown == setting.value || shown == "\"" + setting.value + "\"", "shown");
  }
  node::SettingsWarnings(settings, "board.env", true);
  return 0;
}
