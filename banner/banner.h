// Composes the banner of one archive into the banner file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bounded_text.h"
#include "platform/platform.h"

namespace banner {

/// The description list's entries for the archives of one run, read once: a composition
/// reads the list again only when its stamp (the file at the name, its size, its times) has
/// changed. The caller owns it, fills `names`, and passes it in BannerInputs.
struct DescriptionCache {
  std::vector<std::string> names;  // the run's archives, as the directory search gave them
  // The composer's own, from the last reading of the list:
  bool loaded = false;
  platform::FileStamp stamp;
  std::vector<std::string> sorted;                    // `names`, sorted
  std::vector<std::pair<std::size_t, Text79>> lines;  // by index into `sorted`, in order
  std::vector<std::size_t> lengths;                   // the lengths of the names
};

/// The templates' lines, read once for the run: a composition reads a template again only
/// when its stamp has changed. Owned by the caller, passed in BannerInputs.
struct TemplateCache {
  struct Template {
    bool loaded = false;
    platform::FileStamp stamp;
    std::vector<std::string> lines;
  };
  Template plain;        // KELVO.ASC
  Template description;  // KELVO.MAC
};

/// The files a composition reads and writes, as the run resolved them at start-up.
struct BannerInputs {
  bool UseDescriptions = false;  // the list and the description template existed at start-up
  Text79 DescList;               // the node's description list
  Text79 DescTemplate;           // KELVO.MAC
  Text79 PlainTemplate;          // KELVO.ASC
  Text79 TempFile;               // the banner file
  DescriptionCache* Descriptions = nullptr;  // none: the list is read for every banner
  TemplateCache* Templates = nullptr;        // none: the template is read for every banner
};

/// The step that kept a banner from being composed whole.
enum class Failure : std::uint8_t {
  kNone,
  kDescList,    // the description list could not be opened or read
  kTemplate,    // the chosen template could not be opened or read
  kBannerFile,  // the banner file could not be created or written in full
};

struct Outcome {
  Failure failure = Failure::kNone;
  Text79 file;  // the file of the failed step; empty when none failed
  bool Composed() const { return failure == Failure::kNone; }
};

/// Writes the banner for the archive (its name as the directory search gave it) into
/// the banner file: the description template with the archive's lines from the node's
/// description list set in at each marker line, or the plain template. The banner file
/// is left on disk in either case.
///
/// Says whether the banner was composed whole, and else which step failed: a banner cut
/// short or left empty would replace an archive's good comment with a broken one, so the
/// caller hands only a whole banner to the archiver, and tells the sysop about the rest.
Outcome ComposeBanner(const BannerInputs& inputs, std::string_view archive_name);

/// What a composition would give, for a look ahead that must change nothing.
struct Preview {
  Outcome outcome;                    // as ComposeBanner would say, but for the banner file
  std::string banner;                 // the bytes the banner file would get
  std::size_t description_lines = 0;  // the archive's lines found in the description list
  Text79 template_file;               // the template it would be made from
};

/// Reads what ComposeBanner reads, with the same opens, and keeps the banner it would
/// write; the banner file is neither created nor written.
Preview PreviewBanner(const BannerInputs& inputs, std::string_view archive_name);

}  // namespace banner
