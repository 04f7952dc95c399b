/*
 * Loads the head of CONFIG.RA into one static block and derives the run settings from it, the
 * environment and the command line. ConfigInit comes first, then LoadRaConfig, and
 * ResolveRunSettings only once RaConfigBlock() is not null. The block pointer doubles as the sign
 * that a configuration was read. Fields are picked out by fixed offsets, and folder texts lose
 * their trailing backslashes before a file name is appended.
 */
#include "driver/config.h"

#include <array>

#include "driver/run_settings.h"
#include "platform/le_reader.h"
#include "platform/platform.h"
#include "toolkit/toolkit.h"

namespace driver {
namespace {

// Zeros past the end of a short file read as empty texts and log style 0.
struct ConfigState {
  std::array<std::uint8_t, kRaConfigSize> storage{};
  const std::uint8_t* block = nullptr;
  std::size_t length = 0;
};
ConfigState config = {};

// Spans the full kRaConfigSize, not the length read, so a field past a short file's end is still
// within bounds. Needs a non-null block.
platform::LeReader ConfigAt(std::size_t offset) {
  platform::LeReader reader{{config.block, kRaConfigSize}};
  reader.Seek(offset);
  return reader;
}

/// A length-prefixed text of CONFIG.RA, cut to its maximum.
template <std::size_t Max>
BoundedText<Max> ConfigText(std::size_t offset) {
  return BoundedText<Max>(ConfigAt(offset).LengthPrefixed(Max));
}

}  // namespace

void ConfigInit() { config.block = nullptr; }

const std::uint8_t* RaConfigBlock() { return config.block; }

// ConfigInit clears only the pointer, so the stored length counts only while the block is set.
std::size_t RaConfigLength() { return config.block == nullptr ? 0 : config.length; }

// A text of backslashes alone becomes empty, so "\" followed by "\CONFIG.RA" still names the root.
Text255 StripTrailingBackslashes(std::string_view text) {
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  return Text255(text);
}

Text79 RaConfigPath() {
  Text79 path(StripTrailingBackslashes(Text79(platform::EnvValue("RA"))));
  path.Append("\\CONFIG.RA");
  return path;
}

void LoadRaConfig() {
  const Text79 path = RaConfigPath();
  if (!toolkit::FileExists(path)) return;
  platform::RecordFile file;
  const std::uint8_t mode =
      platform::OpenMode(platform::Access::kReadWrite, platform::Sharing::kDenyNone);
  // With a record size of 1, the count asked for and bytes_read are both in bytes.
  if (platform::OpenRecordFile(file, path, 1, mode) != platform::kOk) return;
  // Past the end of a short file the block reads as zeros, also after a longer file.
  config.storage.fill(0);
  std::size_t bytes_read = 0;
  int code = platform::ReadBlock(file, config.storage.data(), kRaConfigSize, bytes_read);
  if (code != platform::kOk) platform::RunError(code, "LoadRaConfig");
  code = platform::CloseRecordFile(file);
  if (code != platform::kOk) platform::RunError(code, "LoadRaConfig");
  // Published last, after the read and the close have succeeded.
  config.block = config.storage.data();
  config.length = bytes_read;
}

void ResolveRunSettings() {
  RunSettings& s = MutableSettings();
  const Text255 node = platform::ProgramArgument(1);

  s.ArchiverPath = platform::SearchFile("PKZIP.EXE", platform::EnvValue("PATH"));

  s.ProgramDir = platform::ProgramArgument(0);
  // Cuts the file name: "C:\KELVO\KELVO.EXE" becomes "C:\KELVO\", and the strip below leaves
  // "C:\KELVO".
  while (!s.ProgramDir.Empty() && s.ProgramDir.Back() != '\\')
    s.ProgramDir.Truncate(s.ProgramDir.Length() - 1);
  s.ProgramDir = StripTrailingBackslashes(s.ProgramDir);

  // The first variable that is set wins, before any stripping: "\" counts as set.
  Text79 temp_dir;
  for (std::string_view name : kBannerFolderVariables) {
    if (temp_dir.Empty()) temp_dir = platform::EnvValue(name);
  }
  if (temp_dir.Empty()) temp_dir = s.ProgramDir;
  s.TempFile = StripTrailingBackslashes(temp_dir);
  s.TempFile.Append(kBannerFileName);

  s.PlainTemplate = s.ProgramDir;
  s.PlainTemplate.Append("\\KELVO.ASC");
  s.DescTemplate = s.ProgramDir;
  s.DescTemplate.Append("\\KELVO.MAC");

  s.LogPath = ConfigText<255>(kLogPathOffset);

  // For node 1, a stored "C:\DESC\" gives "C:\DESC\FILE_ID.1".
  s.DescList = StripTrailingBackslashes(ConfigText<79>(kDescDirOffset));
  s.DescList.Append("\\FILE_ID.");
  s.DescList.Append(node);

  // Both tests are made, the list first.
  const bool list_exists = toolkit::FileExists(s.DescList);
  const bool template_exists = toolkit::FileExists(s.DescTemplate);
  s.UseDescriptions = list_exists && template_exists;

  toolkit::ReplaceAll("*N", node, s.LogPath);

  s.CommandInterpreter = platform::EnvValue("COMSPEC");
  s.LogStyle = ConfigAt(kLogStyleOffset).Read8();

  s.WorkDir = WorkDirOf(node);
}

// Reads the block directly, so it does not depend on ResolveRunSettings having run.
Text67 WorkDirOf(std::string_view node) {
  Text67 work = ConfigText<67>(kWorkRootOffset);
  work.Append("\\");
  work.Append(node);
  return work;
}

}  // namespace driver
