#include "bridge/protocol.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(Protocol, ClassifyName) {
  struct Case {
    const char* host_name;
    bool is_request;
    const char* node;
    const char* answer;
  } cases[] = {
      {"1.REQ", true, "1", "1.ANS"},
      {"node7.req", true, "NODE7", "NODE7.ANS"},  // dosemu2 and Samba may give lower case
      {"ABCDEFGH.ReQ", true, "ABCDEFGH", "ABCDEFGH.ANS"},
      // Requests that name no node are still answered where DOS can open the answer.
      {"A-B.REQ", true, "", "A-B.ANS"},
      {"ABCDEFGHI.REQ", true, "", ""},
      {"..REQ", true, "", ""},
      {"A B.REQ", true, "", ""},
      {"1.2.REQ", true, "", ""},
      {".REQ", false, "", ""},
      {"1.ANS", false, "", ""},
      {".kelvo-bridge-1.REQ.taken", false, "", ""},
      {".kelvo-bridge-1.ANS.tmp", false, "", ""},
      {"1.REQX", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_name);
    const RequestName name = ClassifyName(c.host_name);
    EXPECT_EQ(name.is_request, c.is_request);
    EXPECT_EQ(name.node, c.node);
    EXPECT_EQ(name.answer, c.answer);
  }
}

TEST(Protocol, IsDosDevice) {
  for (const char* device : {"NUL", "con", "Aux", "PRN", "COM1", "com9", "LPT1", "LPT9"}) {
    EXPECT_TRUE(IsDosDevice(device)) << device;
  }
  for (const char* node : {"1", "NULL", "NU", "COM", "COM0", "COM10", "LPT", "LPTA", "CON1"}) {
    EXPECT_FALSE(IsDosDevice(node)) << node;
  }
}

TEST(Protocol, ParseRequest) {
  struct Case {
    std::string_view bytes;
    const char* id;
    int wait_s;
  } cases[] = {
      {"0005EE2EF982\r\n", "0005EE2EF982", 0},
      {"0005EE2EF982 30\r\n", "0005EE2EF982", 30},
      {"abc 3600\r\n", "abc", 3600},
      {"abc 1", "abc", 1},
      {"abc 0\r\n", "", 0},
      {"abc 3601\r\n", "", 0},
      {"abc 12345\r\n", "", 0},
      {"abc \r\n", "", 0},
      {"abc 3x\r\n", "", 0},
      {"abc\n", "abc", 0},
      {"abc", "abc", 0},
      {"abc\r\n\x1a", "abc", 0},
      {"12345678901234567890123456789012", "12345678901234567890123456789012", 0},
      {"123456789012345678901234567890123", "", 0},
      {"", "", 0},
      {"\r\n", "", 0},
      {"a b\r\n", "", 0},
      {"abc\r\nmore\r\n", "", 0},
      {"--kelvo-node=/bin/sh\r\n", "", 0},
      {"..\\..\\X\r\n", "", 0},
      {std::string_view("ab\0c", 4), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    const Request request = ParseRequest(c.bytes);
    EXPECT_EQ(request.id, c.id);
    EXPECT_EQ(request.wait_s, c.wait_s);
  }
}

TEST(Protocol, AnswerTextEndsEveryLineInCrLf) {
  struct Case {
    std::string_view output;
    std::string_view lines;
  } cases[] = {
      {"", ""},
      {"KELVO : FOO.ZIP\r\n", "KELVO : FOO.ZIP\r\n"},
      {"error\n", "error\r\n"},
      {"Runtime error 005 at 0001:0002.\r\r\n", "Runtime error 005 at 0001:0002.\r\n"},
      {"last line without an end", "last line without an end\r\n"},
      {"\n\nx\n", "\r\n\r\nx\r\n"},
      {"a\rb\n", "a\rb\r\n"},  // a CR inside a line is the line's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output));
    EXPECT_EQ(AnswerText("ID1", 5, c.output), "ID1 5\r\n" + std::string(c.lines));
  }
}

}  // namespace
}  // namespace bridge
