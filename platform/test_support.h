// For the unit tests: a temporary directory, environment variables and the working directory
// put back afterwards, whole files read and written on host paths, and a child's output read
// until it ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::testing {

/// A fresh directory /tmp/<prefix>XXXXXX, removed with all it holds when this ends.
/// Path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    // A test may have taken the owner's rights to the top away.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Environment variables changed for a test; each is put back as it was when this ends.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }
  /// No DOSDRIVE_ variable at all: no drive is mapped, and Z: is the host root.
  void UnsetDrives() {
    for (char letter = 'A'; letter <= 'Z'; ++letter) Unset(std::string("DOSDRIVE_") + letter);
  }

 private:
  // Only the first value seen is the one to put back.
  void Save(const std::string& name) {
    for (const auto& [saved_name, value] : saved_) {
      if (saved_name == name) return;
    }
    const char* value = getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// The working directory, put back when this ends.
class SavedWorkingDirectory {
 public:
  SavedWorkingDirectory() = default;
  ~SavedWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
  }
  SavedWorkingDirectory(const SavedWorkingDirectory&) = delete;
  SavedWorkingDirectory& operator=(const SavedWorkingDirectory&) = delete;

 private:
  std::filesystem::path saved_ = std::filesystem::current_path();
};

/// The file's bytes; nullopt when it cannot be opened.
inline std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

/// Writes the file afresh; a new one gets 0644 less the umask. A failure fails the test.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  const ssize_t wrote = write(fd, bytes.data(), bytes.size());
  close(fd);
  ASSERT_EQ(wrote, static_cast<ssize_t>(bytes.size())) << path;
}

/// The same, and then the file has exactly `mode`.
inline void WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  WriteFile(path, bytes);
  chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
  struct stat info = {};
  return lstat(path.c_str(), &info) == 0;
}

/// The parts of NUL-terminated strings laid end to end (what is after the last NUL is dropped).
inline std::vector<std::string> SplitAtNul(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      parts.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

/// Reads both descriptors until each reports its end (EIO on a master whose slave is gone);
/// -1 stands for one not read. The caller closes them. `on_bytes`, when given, sees each
/// piece as it arrives, while the writer still runs.
inline void ReadUntilEnd(int first_fd, std::string& first, int second_fd, std::string& second,
                         const std::function<void(std::string_view)>& on_bytes = {}) {
  pollfd fds[2] = {{first_fd, POLLIN, 0}, {second_fd, POLLIN, 0}};
  std::string* targets[2] = {&first, &second};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, 20'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(got));
        if (on_bytes) on_bytes(std::string_view(buffer, static_cast<std::size_t>(got)));
      } else {
        fds[i].fd = -1;
      }
    }
  }
}

}  // namespace platform::testing
