// What a run tells the sysop beside the console and the board's log: an archive it left
// alone, and why. Standard error, so that cron mails it and a redirected run keeps it.
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace platform {

void ReportLine(std::string_view text) {
  // One write for the whole line, so that lines of runs that share the stream stay whole.
  std::string line(text);
  line += '\n';
  console::WriteAll(STDERR_FILENO, line);
}

}  // namespace platform
