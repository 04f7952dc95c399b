// The paths and values of the run, resolved once at start-up and read-only afterwards.
#pragma once

#include <cstdint>

#include "platform/bounded_text.h"

namespace driver {

struct RunSettings {
  Text79 ArchiverPath;   // where PKZIP.EXE was found; empty when it was not
  Text79 ProgramDir;     // this program's directory, no trailing backslash
  Text79 TempFile;       // the banner file
  Text79 PlainTemplate;  // ProgramDir\KELVO.ASC
  Text79 DescTemplate;   // ProgramDir\KELVO.MAC
  Text255 LogPath;       // the board's log, "*N" replaced by the node argument
  Text79 DescList;       // the node's description list, FILE_ID.<node>
  bool UseDescriptions = false;
  Text67 CommandInterpreter;  // COMSPEC
  std::uint8_t LogStyle = 0;
  Text67 WorkDir;  // the node's work directory
};

/// The settings of this run.
const RunSettings& Settings();
/// For the start of the run (ResolveRunSettings) and the driver's own tests, which fill
/// the settings in; every other module is given what it needs.
RunSettings& MutableSettings();

}  // namespace driver
