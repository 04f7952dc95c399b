// The CONFIG.RA reader and the run settings made from it: the input is the file. The
// fields are worked out from the raw bytes beside the reader and must agree with it.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/config.h"
#include "driver/run_settings.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

namespace {

constexpr char kNode[] = "3";

/// The length-prefixed text at `offset`, cut to `max`.
std::string FieldText(const std::string& block, std::size_t offset, std::size_t max) {
  const std::size_t length = static_cast<unsigned char>(block[offset]);
  return block.substr(offset + 1, std::min(length, max));
}

std::string WithoutTrailingBackslashes(std::string text) {
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

/// Every "*N", in either case, replaced by the node, from left to right.
std::string WithNode(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*' && i + 1 < text.size() && (text[i + 1] == 'N' || text[i + 1] == 'n')) {
      result += kNode;
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Both drives in the scratch folder: a configured path never reaches the host's own files.
  const std::string& dir = fuzz::ScratchDir();
  mkdir((dir + "/RA").c_str(), 0755);
  setenv("DOSDRIVE_C", dir.c_str(), 1);
  setenv("DOSDRIVE_Z", dir.c_str(), 1);
  setenv("RA", "C:\\RA", 1);
  static char program[] = "kelvo";
  static char node[] = "3";
  static char* argv[] = {program, node, nullptr};
  platform::Init(2, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFile(fuzz::ScratchDir() + "/RA/CONFIG.RA", file);
  // A short file reads as zeros past its end.
  std::string block = file.substr(0, driver::kRaConfigSize);
  block.resize(driver::kRaConfigSize, '\0');

  driver::ConfigInit();
  driver::LoadRaConfig();
  fuzz::Check(driver::RaConfigBlock() != nullptr, "no configuration read");
  driver::ResolveRunSettings();
  const driver::RunSettings& s = driver::Settings();

  const std::string log_path = WithNode(FieldText(block, driver::kLogPathOffset, 255));
  fuzz::Check(s.LogPath.View() == log_path, "log path");
  fuzz::Check(s.LogStyle == static_cast<std::uint8_t>(block[driver::kLogStyleOffset]), "log style");
  const std::string desc_list =
      WithoutTrailingBackslashes(FieldText(block, driver::kDescDirOffset, 79)) + "\\FILE_ID." +
      kNode;
  fuzz::Check(s.DescList.View() == desc_list.substr(0, 79), "description list");
  const std::string work_dir = FieldText(block, driver::kWorkRootOffset, 67) + "\\" + kNode;
  fuzz::Check(s.WorkDir.View() == work_dir.substr(0, 67), "work directory");
  return 0;
}
