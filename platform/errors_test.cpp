#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/platform.h"

namespace {

TEST(Errors, HostErrorsBecomeTheCodesDosGives) {
  struct Case {
    int host_errno;
    int code;
  };
  const Case cases[] = {
      {ENOENT, platform::kFileNotFound},
      {ENOTDIR, platform::kPathNotFound},
      {EMFILE, platform::kTooManyOpenFiles},
      {EACCES, platform::kAccessDenied},
      {EISDIR, platform::kAccessDenied},
      {ENOSPC, platform::kDiskWriteShort},
      {EIO, platform::kGeneralFailure},
      // Without a counterpart: not 162, which the log writer would wait on without end.
      {EINVAL, platform::kUnknownFailure},
      {ESTALE, platform::kUnknownFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_errno);
    EXPECT_EQ(platform::errors::FromErrno(c.host_errno), c.code);
  }
}

}  // namespace
