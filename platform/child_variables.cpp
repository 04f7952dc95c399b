#include "platform/child_variables.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace platform::child_variables {

std::string_view OwnValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  const std::string_view text = value;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  long pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + colon, pid);
  if (error != std::errc() || end != text.data() + colon || pid <= 1) return {};
  if (pid != getpid() && pid != getppid()) return {};
  return text.substr(colon + 1);
}

PassedFile HeldFile() {
  PassedFile file;
  const std::string_view value = OwnValue(kHeldFile);
  if (value.empty()) return file;
  file.passed = true;
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return file;
  const char* const end = value.data() + value.size();
  const auto device = std::from_chars(value.data(), value.data() + colon, file.device);
  const auto inode = std::from_chars(value.data() + colon + 1, end, file.inode);
  file.known = device.ec == std::errc() && device.ptr == value.data() + colon &&
               inode.ec == std::errc() && inode.ptr == end;
  return file;
}

void DropInherited() {
  unsetenv(kHeldName);
  unsetenv(kHeldFile);
}

}  // namespace platform::child_variables
