// What the program tells the sysop beside the console and the board's log: an archive a run
// left alone, and why, on standard error, so that cron mails it and a redirected run keeps
// it; usage, version and the check's lines on standard output.
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace platform {

void ReportLine(std::string_view text) {
  // One write for the whole line, so that lines of runs that share the stream stay whole.
  std::string line(text);
  line += '\n';
  WriteError(line);
}

void WriteOutput(std::string_view text) { console::WriteAll(STDOUT_FILENO, text); }

void WriteError(std::string_view text) { console::WriteAll(STDERR_FILENO, text); }

}  // namespace platform
