#include "platform/code_page.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "platform/dos_names.h"

namespace platform::code_page {
namespace {

// The C library's own CP437 converter, an independent reader of the table.
std::string IconvToUtf8(std::string_view cp437) {
  iconv_t converter = iconv_open("UTF-8", "CP437");
  if (converter == reinterpret_cast<iconv_t>(-1)) return "(no iconv for CP437)";
  std::string in(cp437);
  std::string out(in.size() * 4 + 4, '\0');
  char* in_at = in.data();
  char* out_at = out.data();
  std::size_t in_left = in.size();
  std::size_t out_left = out.size();
  const std::size_t done = iconv(converter, &in_at, &in_left, &out_at, &out_left);
  iconv_close(converter);
  if (done == static_cast<std::size_t>(-1)) return "(iconv failed)";
  out.resize(out.size() - out_left);
  return out;
}

TEST(CodePage, EveryByteBecomesTheUtf8OfItsCharacter) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    // Below 0x80 the terminal gets the byte itself, control bytes included, as iconv gives.
    EXPECT_EQ(TerminalUtf8(byte), IconvToUtf8(byte));
  }
  EXPECT_EQ(TerminalUtf8("KELVO : \xA5"
                         "ANDU.ZIP"),
            "KELVO : \xC3\x91"
            "ANDU.ZIP");
  EXPECT_EQ(TerminalUtf8("\xC9\xCD\xBB"), "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97");  // ╔═╗
}

TEST(CodePage, EveryByteComesBackThroughTheNamesConversion) {
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    // What the host shows for the byte is what a host name of that character becomes.
    const std::string host = dos_names::ToHostName(byte);
    std::string dos;
    ASSERT_TRUE(dos_names::ToCodePage(host, dos));
    EXPECT_EQ(dos, byte);
    EXPECT_EQ(DosScreenText(host), byte);
    if (b >= 0x80) {
      EXPECT_EQ(host, TerminalUtf8(byte));
    }
  }
}

TEST(CodePage, OneRuleForUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"ASCII", "plain.zip", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x95\x94", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"the old five-byte form, as the C library reads it", "\xF8\x88\x80\x80\x80", true},
      {"a CP437 byte alone",
       "\xA5"
       "ANDU",
       false},
      {"a stray continuation byte", "a\x80", false},
      {"a cut sequence", "caf\xC3", false},
      {"an overlong slash", "\xC0\xAF", false},
      {"an overlong three-byte form", "\xE0\x80\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"FE", "\xFE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUtf8(c.bytes), c.utf8);
    // The names' conversion takes exactly the bytes that are UTF-8.
    std::string dos;
    EXPECT_EQ(dos_names::ToCodePage(c.bytes, dos), c.utf8);
  }
}

TEST(CodePage, DosScreenTextPutsUtf8IntoTheCodePage) {
  struct Case {
    std::string utf8;
    std::string dos;
  };
  const Case cases[] = {
      {"node 1: 1 archive was not stamped\r\n", "node 1: 1 archive was not stamped\r\n"},
      {"KELVO : \xC3\x91"
       "ANDU.ZIP\r\n",
       "KELVO : \xA5"
       "ANDU.ZIP\r\n"},
      {"/srv/bbs/\xE2\x82\xAC.zip", "/srv/bbs/?.zip"},  // € has no byte
      {"raw \xA5 byte", "raw \xA5 byte"},               // not UTF-8: as it stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(DosScreenText(c.utf8), c.dos);
  }
}

TEST(CodePage, PrintableEscapesWhatWouldTakeOverTheTerminal) {
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
    std::string shown;
  };
  const Case cases[] = {
      {"a title and a cleared screen", "/c/cd/3/\x1B]0;owned\x07\x1B[2J.zip", true,
       "/c/cd/3/\\x1B]0;owned\\x07\\x1B[2J.zip"},
      {"a forged line", "x\r\nA run for node 1 would work.\r\n.zip", true,
       "x\\x0D\\x0AA run for node 1 would work.\\x0D\\x0A.zip"},
      {"DEL", "a\x7F", true, "a\\x7F"},
      {"a C1 control in UTF-8 (CSI)",
       "a\xC2\x9B"
       "2J",
       true, "a\\xC2\\x9B2J"},
      {"bytes that are not UTF-8",
       "\xFF"
       "ab\xC3",
       true, "\\xFFab\\xC3"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", true, "\\xF4\\x90\\x80\\x80"},
      {"letters stay", "caf\xC3\xA9 \xE2\x95\x94", true, "caf\xC3\xA9 \xE2\x95\x94"},
      {"another character set: controls only", "\x1B[2J\xA5\x9B", false, "\\x1B[2J\xA5\x9B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.text, c.utf8), c.shown);
  }
}

}  // namespace
}  // namespace platform::code_page
