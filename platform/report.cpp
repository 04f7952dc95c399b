// What the program tells the sysop beside the console and the board's log: an archive a run
// left alone, and why, on standard error, so that cron mails it and a redirected run keeps
// it; usage, version and the check's lines on standard output. Each line is one write, so
// that lines of runs that share the stream stay whole and each reaches a reader that takes
// the stream line by line as soon as it is written.
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/platform.h"

namespace platform {

void ReportLine(std::string_view cp437) {
  std::string line = LocaleText(cp437);
  line += '\n';
  console::WriteAll(STDERR_FILENO, line);
}

void ReportHostLine(std::string_view host_text) {
  std::string line(host_text);
  line += '\n';
  console::WriteAll(STDERR_FILENO, line);
}

void WriteOutput(std::string_view text) { console::WriteAll(STDOUT_FILENO, text); }

void WriteError(std::string_view cp437) { console::WriteAll(STDERR_FILENO, LocaleText(cp437)); }

}  // namespace platform
