#include "platform/status.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "platform/console.h"

namespace platform {
namespace {

constexpr int kFirstFreeDescriptor = 3;
constexpr int kNoDescriptor = -1;

// The descriptor named, if it is a plain number past the standard streams and open.
int StatusDescriptor() {
  const char* value = std::getenv("KELVO_STATUS_FD");
  if (value == nullptr || *value == '\0') return kNoDescriptor;
  int fd = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || fd > 9999) return kNoDescriptor;
    fd = fd * 10 + (*c - '0');
  }
  if (fd < kFirstFreeDescriptor || fcntl(fd, F_GETFD) == -1) return kNoDescriptor;
  return fd;
}

}  // namespace

bool StatusWanted() { return StatusDescriptor() != kNoDescriptor; }

void StatusLine(std::string_view text) {
  const int fd = StatusDescriptor();
  if (fd == kNoDescriptor) return;
  std::string line(text);
  line += '\n';
  console::WriteAll(fd, line);
}

}  // namespace platform
