// What the harnesses share: a scratch folder and whole-file reads (the unit tests' own), whole-
// file writes, a check that stops the run with a message, and a model of the line rules of
// text files, written apart from the platform's reader so that the two can be held against
// each other.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/test_support.h"

namespace fuzz {

inline void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

/// A fresh folder under /tmp, removed when the process exits normally.
inline const std::string& ScratchDir() {
  static const platform::testing::TempDir dir("kelvo-fuzz-");
  Check(!dir.Path().empty(), "mkdtemp");
  return dir.Path();
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "open for writing");
  Check(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  close(fd);
}

inline std::string ReadFile(const std::string& path) {
  std::optional<std::string> bytes = platform::testing::ReadFile(path);
  Check(bytes.has_value(), "open for reading");
  return *bytes;
}

/// The lines a text holds when each is read into room for `max` bytes: Ctrl-Z ends the
/// text, a line ends at CR and takes one LF right after it, a last line needs no end, and
/// an over-long line keeps its first `max` bytes.
inline std::vector<std::string> ModelLines(std::string_view text, std::size_t max) {
  text = text.substr(0, text.find('\x1A'));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t cr = std::min(text.find('\r', pos), text.size());
    lines.emplace_back(text.substr(pos, std::min(cr - pos, max)));
    pos = cr + 1;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

}  // namespace fuzz
