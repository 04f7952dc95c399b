#include "banner/banner.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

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
  Outcome outcome;
  std::array<DescriptionLine, kDescriptionLinesMax> lines{};
  std::size_t line_count = 0;
  // A preview reads what a composition reads and keeps the banner instead of writing it.
  Preview* preview = nullptr;

  bool Failed() const { return !outcome.Composed(); }
};

// One of the call's three files, and the step to blame when an operation on it fails.
struct Source {
  Failure step;  // no default: every file has a step to blame
  std::string_view path;
};

/// Notes a failed step, the first one only; true when the step succeeded.
bool Succeeded(Composition& composition, const Source& source, int code) {
  if (code != platform::kOk && !composition.Failed()) {
    composition.outcome.failure = source.step;
    composition.outcome.file = source.path;
  }
  return code == platform::kOk;
}

/// Opens for reading; true when the file is open and must be closed.
bool OpenRead(Composition& composition, platform::TextFile& file, const Source& source) {
  return Succeeded(composition, source, platform::OpenTextRead(file, source.path));
}

/// Reads the next line; false at the end of the file, after a failure, and when the
/// file is not open (its open failed, so the call has failed already).
bool NextLine(Composition& composition, platform::TextFile& file, const Source& source,
              Text255& line) {
  if (composition.Failed()) return false;
  bool at_end = true;
  if (!Succeeded(composition, source, platform::AtEndOfText(file, at_end)) || at_end) {
    return false;
  }
  return Succeeded(composition, source, platform::ReadLine(file, line));
}

void Write(Composition& composition, platform::TextFile& file, const Source& source,
           std::string_view text) {
  if (composition.Failed()) return;
  if (composition.preview != nullptr) {
    composition.preview->banner.append(text);
    composition.preview->banner.append("\r\n");
    return;
  }
  Succeeded(composition, source, platform::WriteLine(file, text));
}

// Every entry for the archive adds its lines behind those of the entries before it; an
// entry is its name line and the lines that begin with two spaces right after it.
void ReadDescriptions(Composition& composition, std::string_view list_path,
                      std::string_view archive_name) {
  const Source source{Failure::kDescList, list_path};
  platform::TextFile list;
  if (!OpenRead(composition, list, source)) return;
  bool in_entry = false;
  Text255 line;
  while (NextLine(composition, list, source, line)) {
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

// Every entry of the list for any of the run's archives, as ReadDescriptions takes one
// archive's, in one reading: the lines go with each name that the entry line begins with.
void LoadDescriptions(Composition& composition, DescriptionCache& cache,
                      std::string_view list_path) {
  cache.loaded = false;
  cache.lines.clear();
  cache.sorted = cache.names;
  std::sort(cache.sorted.begin(), cache.sorted.end());
  cache.sorted.erase(std::unique(cache.sorted.begin(), cache.sorted.end()), cache.sorted.end());
  cache.lengths.clear();
  for (const std::string& name : cache.sorted) {
    if (std::find(cache.lengths.begin(), cache.lengths.end(), name.size()) == cache.lengths.end()) {
      cache.lengths.push_back(name.size());
    }
  }
  std::vector<std::size_t> counts(cache.sorted.size(), 0);
  const Source source{Failure::kDescList, list_path};
  platform::TextFile list;
  if (!OpenRead(composition, list, source)) return;
  std::vector<std::size_t> entry;  // the names the current entry is for
  Text255 line;
  while (NextLine(composition, list, source, line)) {
    const std::string_view text = line.View();
    if (!text.starts_with(kContinuation)) {
      entry.clear();
      for (std::size_t length : cache.lengths) {
        if (length == 0 || length > text.size()) continue;
        const std::string_view start = text.substr(0, length);
        const auto at = std::lower_bound(cache.sorted.begin(), cache.sorted.end(), start);
        if (at != cache.sorted.end() && *at == start) {
          entry.push_back(static_cast<std::size_t>(at - cache.sorted.begin()));
        }
      }
    }
    for (std::size_t index : entry) {
      if (counts[index] == kDescriptionLinesMax) continue;
      ++counts[index];
      cache.lines.emplace_back(index, DescriptionLine(text));
    }
  }
  platform::CloseText(list);
  if (composition.Failed()) return;
  std::stable_sort(cache.lines.begin(), cache.lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  cache.loaded = true;
}

// The archive's lines from the run's reading of the list, read again when the list has
// changed since. False when the cache cannot tell (no cache, an archive it was not given,
// no regular file at the name): the list is then read as for a single banner.
bool CachedDescriptions(Composition& composition, const BannerInputs& inputs,
                        std::string_view archive_name) {
  DescriptionCache* cache = inputs.Descriptions;
  if (cache == nullptr || composition.preview != nullptr) return false;
  platform::FileStamp stamp;
  if (platform::GetFileStamp(inputs.DescList, stamp) != platform::kOk) return false;
  if (!cache->loaded || !(cache->stamp == stamp)) {
    LoadDescriptions(composition, *cache, inputs.DescList);
    if (composition.Failed()) return true;
    cache->stamp = stamp;
  }
  const auto name = std::lower_bound(cache->sorted.begin(), cache->sorted.end(), archive_name);
  if (name == cache->sorted.end() || *name != archive_name) return false;
  const std::size_t index = static_cast<std::size_t>(name - cache->sorted.begin());
  const auto first =
      std::lower_bound(cache->lines.begin(), cache->lines.end(), index,
                       [](const auto& line, std::size_t i) { return line.first < i; });
  for (auto at = first; at != cache->lines.end() && at->first == index; ++at) {
    composition.lines[composition.line_count++] = at->second;
  }
  return true;
}

// The template's lines from the run's reading of it, read again when it has changed since.
// Null when the cache cannot tell (no cache, no regular file at the name): the template is
// then read as for a single banner. After a failed reading, no lines: the call has failed.
const std::vector<std::string>* CachedTemplate(Composition& composition, const BannerInputs& inputs,
                                               const Source& source, bool with_descriptions) {
  if (inputs.Templates == nullptr || composition.preview != nullptr) return nullptr;
  TemplateCache::Template& cached =
      with_descriptions ? inputs.Templates->description : inputs.Templates->plain;
  platform::FileStamp stamp;
  if (platform::GetFileStamp(source.path, stamp) != platform::kOk) return nullptr;
  if (cached.loaded && cached.stamp == stamp) return &cached.lines;
  cached.loaded = false;
  cached.lines.clear();
  platform::TextFile file;
  if (OpenRead(composition, file, source)) {
    Text255 line;
    while (NextLine(composition, file, source, line)) cached.lines.emplace_back(line.View());
    platform::CloseText(file);
  }
  if (composition.Failed()) {
    cached.lines.clear();
  } else {
    cached.loaded = true;
    cached.stamp = stamp;
  }
  return &cached.lines;
}

bool IsMarker(std::string_view line) {
  return toolkit::TrimText(toolkit::UpperText(line)) == kMarker;
}

void WriteTable(Composition& composition, platform::TextFile& banner_file, const Source& source) {
  Write(composition, banner_file, source, kTableHeader);
  Write(composition, banner_file, source, std::string_view(kRule.data(), kRule.size()));
  for (std::size_t i = 0; i < composition.line_count; ++i) {
    Write(composition, banner_file, source, Concat<TableLine::kMax>({" ", composition.lines[i]}));
  }
}

// The composition proper; with a preview, the banner file is neither created nor written.
void Compose(Composition& composition, const BannerInputs& inputs, std::string_view archive_name) {
  const BoundedText<kArchiveNameMax> name(archive_name);

  if (inputs.UseDescriptions && !CachedDescriptions(composition, inputs, name) &&
      toolkit::FileExists(inputs.DescList)) {
    ReadDescriptions(composition, inputs.DescList, name);
  }
  const bool with_descriptions = composition.line_count > 0;
  const bool writing = composition.preview == nullptr;

  const Source template_source{Failure::kTemplate, with_descriptions ? inputs.DescTemplate.View()
                                                                     : inputs.PlainTemplate.View()};
  platform::TextFile template_file;
  const std::vector<std::string>* cached_lines =
      CachedTemplate(composition, inputs, template_source, with_descriptions);
  const bool template_open =
      cached_lines == nullptr && OpenRead(composition, template_file, template_source);
  const Source banner_source{Failure::kBannerFile, inputs.TempFile};
  platform::TextFile banner_file;
  const bool banner_open = writing && Succeeded(composition, banner_source,
                                                platform::CreateText(banner_file, inputs.TempFile));

  Text255 line;
  std::size_t next_cached = 0;
  const auto next_line = [&]() {
    if (cached_lines == nullptr) return NextLine(composition, template_file, template_source, line);
    if (composition.Failed() || next_cached == cached_lines->size()) return false;
    line.Assign((*cached_lines)[next_cached++]);
    return true;
  };
  while (next_line()) {
    if (with_descriptions && IsMarker(line)) {
      WriteTable(composition, banner_file, banner_source);
    } else {
      Write(composition, banner_file, banner_source, line);
    }
  }

  // The template was read to its end; what it holds is in the banner whatever its close says.
  if (template_open) platform::CloseText(template_file);
  // Closing puts the buffered lines on disk: a full disk may only show here.
  if (banner_open) {
    Succeeded(composition, banner_source, platform::CloseText(banner_file));
  }
  if (!writing) {
    composition.preview->description_lines = composition.line_count;
    composition.preview->template_file = template_source.path;
  }
}

}  // namespace

Outcome ComposeBanner(const BannerInputs& inputs, std::string_view archive_name) {
  Composition composition;
  Compose(composition, inputs, archive_name);
  return composition.outcome;
}

Preview PreviewBanner(const BannerInputs& inputs, std::string_view archive_name) {
  Preview preview;
  Composition composition;
  composition.preview = &preview;
  Compose(composition, inputs, archive_name);
  preview.outcome = composition.outcome;
  return preview;
}

}  // namespace banner
