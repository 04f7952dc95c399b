#include "platform/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/inspect.h"

namespace {

// What was written to the read end so far, without waiting.
std::string Drain(int fd) {
  std::string got;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) got.append(buffer, static_cast<size_t>(n));
  return got;
}

TEST(Status, GoesOnlyToTheDescriptorNamed) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
  int closed[2] = {-1, -1};
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  close(closed[1]);
  struct Case {
    std::string value;  // empty: unset
    bool written;
  };
  const std::vector<Case> cases = {
      {std::to_string(ends[1]), true},
      {"", false},
      {"2", false},  // the standard streams are never taken for it
      {std::to_string(closed[1]), false},
      {std::to_string(ends[1]) + "x", false},
      {"-" + std::to_string(ends[1]), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.value.empty()) {
      unsetenv("KELVO_STATUS_FD");
    } else {
      setenv("KELVO_STATUS_FD", c.value.c_str(), 1);
    }
    EXPECT_EQ(platform::StatusWanted(), c.written);
    platform::StatusLine("done 2");
    EXPECT_EQ(Drain(ends[0]), c.written ? "done 2\n" : "");
  }
  unsetenv("KELVO_STATUS_FD");
  close(ends[0]);
  close(ends[1]);
}

TEST(Inspect, UserNameComesFromThePasswordFile) {
  if (geteuid() != 0) GTEST_SKIP() << "knows only root's name for certain";
  EXPECT_EQ(platform::UserName(), "root");
}

}  // namespace
