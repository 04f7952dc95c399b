#include "platform/child_variables.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace platform::child_variables {
namespace {

// Both ids are read on every lookup of a DOS path, so they are asked once; a fork (a test's
// child) forgets them, and posix_spawn's child runs none of this code before its exec.
struct Ids {
  long pid = 0;
  long parent = 0;
  bool forget_registered = false;
};
Ids ids = {};

void Forget() { ids.pid = ids.parent = 0; }

void Ask() {
  if (ids.pid != 0) return;
  if (!ids.forget_registered) ids.forget_registered = pthread_atfork(nullptr, nullptr, Forget) == 0;
  ids.pid = getpid();
  ids.parent = getppid();
}

}  // namespace

long ProcessId() {
  Ask();
  return ids.pid;
}

long ParentId() {
  Ask();
  return ids.parent;
}

std::string_view OwnValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  const std::string_view text = value;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  long pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + colon, pid);
  if (error != std::errc() || end != text.data() + colon || pid <= 1) return {};
  if (pid != ProcessId() && pid != ParentId()) return {};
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
  unsetenv(kKeptPaths);
}

}  // namespace platform::child_variables
