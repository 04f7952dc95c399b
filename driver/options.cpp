/*
 * Handles the command lines that ask for help, the version or a dry run, and tells main whether a
 * normal run should follow. It works from argv directly because main calls it before
 * platform::Init.
 */
#include "driver/options.h"

#include <string_view>

#include "driver/check.h"
#include "platform/inspect.h"
#include "platform/platform.h"

namespace driver {
namespace {

constexpr std::string_view kUsage =
    "Usage: kelvo NODE [/HIGH]\n"
    "       kelvo --check [NODE]\n"
    "       kelvo --help | --version\n"
    "\n"
    "Stamps every ZIP archive in a RemoteAccess 2.02 node's work folder with the board's\n"
    "banner. Reads CONFIG.RA in the folder RA names, composes the banner from KELVO.ASC or\n"
    "KELVO.MAC beside the program, sets each comment with PKZIP.EXE (found through the DOS\n"
    "PATH) run by the command interpreter COMSPEC, and logs each archive in the board's log.\n"
    "\n"
    "  NODE          the node: its work folder, description list FILE_ID.NODE and log\n"
    "  /HIGH         clear the screen and ask the terminal for 80 by 50 first\n"
    "  --check       tell what a run for NODE would use and whether it can; change nothing\n"
    "                (exit code 0 when it can, 1 when it cannot)\n"
    "  -h, --help, /?  show this help\n"
    "  --version     show the version\n"
    "\n"
    "Environment: DOSDRIVE_X (the host folder of drive X:), RA, COMSPEC, PATH (DOS folders\n"
    "separated by ';'), KELVOTMP, TEMP, TMP (the banner file's folder), NO_COLOR, TERM.\n"
    "See kelvo(1).\n";

constexpr std::string_view kCheckUsage = "Usage: kelvo --check [NODE]\n";

// Kept apart from the 0 and 1 that Check returns.
constexpr int kUsageError = 2;

}  // namespace

// Returns -1 when a normal run should go on; main exits with any other result. For example,
// "--help 1" is no help request but a run for a node named "--help".
int StartOption(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view first(argv[1]);
  // Help and the version count only alone, so that a node can still have any name.
  if (argc == 2 && (first == "--help" || first == "-h" || first == "/?")) {
    platform::WriteOutput(kUsage);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    // KELVO_VERSION has to be a string literal, as it is joined with its neighbours at compile
    // time.
    platform::WriteOutput("kelvo " KELVO_VERSION "\n");
    return 0;
  }
  if (first == "--check") {
    // The count includes the program name, so 3 means one node was given. Unlike help, "--check"
    // is claimed with any number of words.
    if (argc > 3) {
      platform::WriteError(kCheckUsage);
      return kUsageError;
    }
    return Check(argv[0], argc == 3 ? argv[2] : "");
  }
  return -1;
}

}  // namespace driver
