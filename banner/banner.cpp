#include "banner/banner.h"

#include <array>
#include <cstddef>

#include "driver/run_settings.h"
#include "platform/bounded_text.h"
#include "platform/platform.h"
#include "toolkit/toolkit.h"

namespace banner {
namespace {

constexpr std::size_t kArchiveNameMax = 67;
constexpr std::size_t kDescriptionLinesMax = 100;
constexpr std::size_t kDescriptionLineMax = 79;
constexpr std::string_view kContinuation = "  ";
constexpr std::string_view kMarker = "#DESCRIPTION#";
constexpr std::string_view kTableHeader = " Filename     Description";

// Character 196 of code page 437, a horizontal line.
constexpr char kHorizontalLine = '\xC4';
constexpr std::size_t kRuleNameColumns = 12;
constexpr std::size_t kRuleDescriptionColumns = 65;
constexpr std::size_t kRuleLength = 1 + kRuleNameColumns + 1 + kRuleDescriptionColumns;

// The rule under the table header: one run over the name column, one over the description.
constexpr std::array<char, kRuleLength> MakeRule() {
  std::array<char, kRuleLength> rule{};
  rule.fill(kHorizontalLine);
  rule[0] = ' ';
  rule[1 + kRuleNameColumns] = ' ';
  return rule;
}
constexpr std::array<char, kRuleLength> kRule = MakeRule();

using DescriptionLine = BoundedText<kDescriptionLineMax>;
using TableLine = BoundedText<kDescriptionLineMax + 1>;

// What one call works on; nothing of it outlives the call. Once a step has failed, the
// call reads and writes nothing more (every end-of-file test reports the end), but the
// files are still opened, created and closed, so that none is left open.
struct Composition {
  bool failed = false;
  std::array<DescriptionLine, kDescriptionLinesMax> lines{};
  std::size_t line_count = 0;
};

/// Notes a failed step; true when the step succeeded.
bool Succeeded(Composition& composition, int code) {
  if (code != platform::kOk) composition.failed = true;
  return code == platform::kOk;
}

/// Opens for reading; true when the file is open and must be closed.
bool OpenRead(Composition& composition, platform::TextFile& file, std::string_view name) {
  return Succeeded(composition, platform::OpenTextRead(file, name));
}

/// Reads the next line; false at the end of the file, after a failure, and when the
/// file is not open (its open failed, so the call has failed already).
bool NextLine(Composition& composition, platform::TextFile& file, Text255& line) {
  if (composition.failed) return false;
  bool at_end = true;
  if (!Succeeded(composition, platform::AtEndOfText(file, at_end)) || at_end) return false;
  return Succeeded(composition, platform::ReadLine(file, line));
}

void Write(Composition& composition, platform::TextFile& file, std::string_view text) {
  if (composition.failed) return;
  Succeeded(composition, platform::WriteLine(file, text));
}

// Every entry for the archive adds its lines behind those of the entries before it; an
// entry is its name line and the lines that begin with two spaces right after it.
void ReadDescriptions(Composition& composition, std::string_view archive_name) {
  platform::TextFile list;
  if (!OpenRead(composition, list, driver::Settings().DescList)) return;
  bool in_entry = false;
  Text255 line;
  while (NextLine(composition, list, line)) {
    const std::string_view text = line.View();
    if (!text.starts_with(kContinuation)) in_entry = false;
    if (text.starts_with(archive_name)) in_entry = true;
    // The store has room for so many lines; the rest of a long entry is dropped.
    if (in_entry && composition.line_count < kDescriptionLinesMax) {
      composition.lines[composition.line_count++] = DescriptionLine(text);
    }
  }
  // All lines are in; a failed close of a file only read loses nothing.
  platform::CloseText(list);
}

bool IsMarker(std::string_view line) {
  return toolkit::TrimText(toolkit::UpperText(line)) == kMarker;
}

void WriteTable(Composition& composition, platform::TextFile& banner_file) {
  Write(composition, banner_file, kTableHeader);
  Write(composition, banner_file, std::string_view(kRule.data(), kRule.size()));
  for (std::size_t i = 0; i < composition.line_count; ++i) {
    Write(composition, banner_file, Concat<TableLine::kMax>({" ", composition.lines[i]}));
  }
}

}  // namespace

bool ComposeBanner(std::string_view archive_name) {
  const driver::RunSettings& settings = driver::Settings();
  const BoundedText<kArchiveNameMax> name(archive_name);
  Composition composition;

  if (settings.UseDescriptions && toolkit::FileExists(settings.DescList)) {
    ReadDescriptions(composition, name);
  }
  const bool with_descriptions = composition.line_count > 0;

  platform::TextFile template_file;
  const bool template_open =
      OpenRead(composition, template_file,
               with_descriptions ? settings.DescTemplate.View() : settings.PlainTemplate.View());
  platform::TextFile banner_file;
  const bool banner_open =
      Succeeded(composition, platform::CreateText(banner_file, settings.TempFile));

  Text255 line;
  while (NextLine(composition, template_file, line)) {
    if (with_descriptions && IsMarker(line)) {
      WriteTable(composition, banner_file);
    } else {
      Write(composition, banner_file, line);
    }
  }

  // The template was read to its end; what it holds is in the banner whatever its close says.
  if (template_open) platform::CloseText(template_file);
  // Closing puts the buffered lines on disk: a full disk may only show here.
  if (banner_open) Succeeded(composition, platform::CloseText(banner_file));
  return !composition.failed;
}

}  // namespace banner
