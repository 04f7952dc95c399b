// Banner composition. The input is a flag byte (bit 0: descriptions in use; bit 1: no
// description list on disk), the archive name and the description list, each ended by a
// NUL byte, then the template. The template is the description template, and with a first
// line "PLAIN" the plain one, so the banner shows which was used. The banner file must be
// what a model of the composition gives.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "banner/banner.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kPlainMark = "PLAIN\r\n";

// The paths of the scratch board, set once; each input chooses UseDescriptions.
banner::BannerInputs inputs;

/// The next part of the input, up to a NUL byte or the end.
std::string_view TakePart(std::string_view& input) {
  const std::size_t end = std::min(input.find('\0'), input.size());
  const std::string_view part = input.substr(0, end);
  input.remove_prefix(std::min(end + 1, input.size()));
  return part;
}

bool IsMarkerLine(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  std::string folded(line);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded == "#DESCRIPTION#";
}

std::string ModelBanner(std::string_view name, std::string_view list, std::string_view text,
                        bool use_list) {
  name = name.substr(0, 67);
  std::vector<std::string> stored;
  bool in_entry = false;
  for (const std::string& line :
       use_list ? fuzz::ModelLines(list, 255) : std::vector<std::string>{}) {
    if (line.substr(0, 2) != "  ") in_entry = false;
    if (line.substr(0, name.size()) == name) in_entry = true;
    if (in_entry && stored.size() < 100) stored.push_back(line.substr(0, 79));
  }
  std::string banner;
  if (stored.empty()) {
    for (const std::string& line :
         fuzz::ModelLines(std::string(kPlainMark) + std::string(text), 255)) {
      banner += line + "\r\n";
    }
    return banner;
  }
  const std::string rule = " " + std::string(12, '\xC4') + " " + std::string(65, '\xC4');
  for (const std::string& line : fuzz::ModelLines(text, 255)) {
    if (!IsMarkerLine(line)) {
      banner += line + "\r\n";
      continue;
    }
    banner += " Filename     Description\r\n" + rule + "\r\n";
    for (const std::string& description : stored) banner += " " + description + "\r\n";
  }
  return banner;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DOSDRIVE_C", fuzz::ScratchDir().c_str(), 1);
  inputs.DescList = "C:\\FILE_ID.1";
  inputs.DescTemplate = "C:\\KELVO.MAC";
  inputs.PlainTemplate = "C:\\KELVO.ASC";
  inputs.TempFile = "C:\\BANNER$$.TMP";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool use_descriptions = (data[0] & 1) != 0;
  const bool list_present = (data[0] & 2) == 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view name = TakePart(input);
  const std::string_view list = TakePart(input);
  const std::string_view text = input;

  const std::string& dir = fuzz::ScratchDir();
  const std::string list_path = dir + "/FILE_ID.1";
  remove(list_path.c_str());
  if (list_present) fuzz::WriteFile(list_path, list);
  fuzz::WriteFile(dir + "/KELVO.MAC", text);
  fuzz::WriteFile(dir + "/KELVO.ASC", std::string(kPlainMark) + std::string(text));
  inputs.UseDescriptions = use_descriptions;

  fuzz::Check(banner::ComposeBanner(inputs, name).Composed(), "composition failed");
  const std::string banner = fuzz::ReadFile(dir + "/BANNER$$.TMP");
  fuzz::Check(banner == ModelBanner(name, list, text, use_descriptions && list_present),
              "banner differs from the model");
  return 0;
}
