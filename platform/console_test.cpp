// The console is watched from the master side of a pseudo-terminal (see test_child.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_child.h"

namespace {

using platform::testing::ChildRun;
using platform::testing::EnvSetting;
using platform::testing::RunInChild;

const std::vector<EnvSetting> kColourTerminal = {{"TERM", "xterm"}, {"NO_COLOR", nullptr}};
const std::vector<EnvSetting> kMonochromeTerminal = {{"TERM", "xterm"}, {"NO_COLOR", "1"}};

// The driver's start: an empty line, the banner line in its own colour, the old colour back.
void ShowBanner() {
  const std::uint8_t saved = platform::TextAttribute();
  platform::ConsoleWriteLine("");
  platform::SetTextAttribute(platform::IsMonochrome() ? 0x70 : 0x1F);
  platform::ConsoleWrite(" KELVO ");
  if (!platform::IsMonochrome()) platform::SetTextAttribute(saved);
  platform::ConsoleWriteLine("");
  platform::ConsoleWriteLine("next");
}

TEST(Console, BannerInColourThenTheTerminalsOwnColours) {
  ChildRun run = RunInChild(kColourTerminal, ShowBanner);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.terminal, "\r\n\x1b[0;97;44m KELVO \x1b[0m\r\nnext\r\n");
  EXPECT_EQ(run.standard_output, "");
}

TEST(Console, MonochromeKeepsReverseVideoAndResetsAtExit) {
  ChildRun run = RunInChild(kMonochromeTerminal, ShowBanner);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.terminal, "\r\n\x1b[0;7m KELVO \r\nnext\r\n\x1b[0m");
}

TEST(Console, IsMonochromeFollowsNoColor) {
  struct Case {
    const char* no_color;
    bool monochrome;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color == nullptr ? "unset" : c.no_color);
    ChildRun run = RunInChild({{"TERM", "xterm"}, {"NO_COLOR", c.no_color}},
                              [] { std::exit(platform::IsMonochrome() ? 1 : 0); });
    EXPECT_EQ(run.exit_status, c.monochrome ? 1 : 0);
  }
}

TEST(Console, AttributeSequences) {
  struct Case {
    std::uint8_t attribute;
    bool monochrome;
    const char* shown;
  };
  const Case cases[] = {
      {0x1F, false, "\x1b[0;97;44m"},    // bright white on blue
      {0x70, false, "\x1b[0;30;47m"},    // black on light grey
      {0x4E, false, "\x1b[0;93;41m"},    // yellow on red
      {0x01, false, "\x1b[0;34;40m"},    // PC blue is ANSI blue
      {0x04, false, "\x1b[0;31;40m"},    // PC red is ANSI red
      {0x63, false, "\x1b[0;36;43m"},    // cyan on brown
      {0x8F, false, "\x1b[0;97;40;5m"},  // blinking
      {0x87, false, "\x1b[0;5m"},        // the start colours, blinking
      {0x70, true, "\x1b[0;7m"},         // reverse video
      {0x1F, true, "\x1b[0;7m"},         // any background
      {0x0F, true, "\x1b[0;1m"},         // bright: bold
      {0x02, true, "\x1b[0m"},           // dark foreground
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.attribute} << " mono " << c.monochrome);
    const std::uint8_t attribute = c.attribute;
    ChildRun run = RunInChild(c.monochrome ? kMonochromeTerminal : kColourTerminal, [attribute] {
      platform::SetTextAttribute(attribute);
      platform::ConsoleWrite("x");
      platform::SetTextAttribute(0x07);
      platform::ConsoleWrite("y");
    });
    const std::string shown = c.shown;
    const std::string expected = shown == "\x1b[0m" ? "xy" : shown + "x\x1b[0my";
    EXPECT_EQ(run.terminal, expected);
  }
}

TEST(Console, SequenceOnlyWhenTheShownAttributeChanges) {
  ChildRun run = RunInChild(kColourTerminal, [] {
    platform::SetTextAttribute(0x1E);
    platform::SetTextAttribute(0x07);  // never shown: nothing to write
    platform::ConsoleWrite("a");
    platform::SetTextAttribute(0x1E);
    platform::ConsoleWrite("");  // no output, so no sequence yet
    platform::SetTextAttribute(0x1E);
    platform::ConsoleWrite("b");
    platform::ConsoleWrite("c");
    platform::SetTextAttribute(0x2E);
    platform::ConsoleWriteLine("");  // a line end shows the attribute too
    if (platform::TextAttribute() != 0x2E) std::exit(3);
  });
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.terminal, "a\x1b[0;93;44mbc\x1b[0;93;42m\r\n\x1b[0m");
}

TEST(Console, NoEscapesWithoutATerminalType) {
  for (const char* term : {static_cast<const char*>(nullptr), "dumb", ""}) {
    SCOPED_TRACE(term == nullptr ? "unset" : term);
    ChildRun run = RunInChild({{"TERM", term}, {"NO_COLOR", nullptr}}, [] {
      platform::SetTextAttribute(0x1F);
      platform::ConsoleWrite("banner");
      platform::ConsoleWriteLine("");
      platform::SmallFontTextMode();
      platform::ConsoleWriteLine("after");
    });
    EXPECT_EQ(run.terminal, "banner\r\nafter\r\n");
  }
}

TEST(Console, SmallFontTextModeClearsInTheStartColours) {
  ChildRun run = RunInChild(kColourTerminal, [] {
    platform::SetTextAttribute(0x1F);
    platform::ConsoleWrite("a");
    platform::SmallFontTextMode();
    if (platform::TextAttribute() != 0x07) std::exit(3);
    platform::ConsoleWrite("b");
  });
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.terminal, "\x1b[0;97;44ma\x1b[0m\x1b[2J\x1b[H\x1b[8;50;80tb");
}

TEST(Console, RedirectedStandardOutputDoesNotCatchTheConsole) {
  ChildRun run = RunInChild(kColourTerminal, [] {
    platform::ConsoleWriteLine("to the screen");
    if (write(STDOUT_FILENO, "out", 3) != 3) std::exit(2);
  });
  EXPECT_EQ(run.terminal, "to the screen\r\n");
  EXPECT_EQ(run.standard_output, "out");
}

TEST(Console, NoTerminalDropsOutputSilently) {
  ChildRun run = RunInChild(kColourTerminal,
                            [] {
                              platform::SetTextAttribute(0x1F);
                              platform::ConsoleWrite("lost");
                              platform::ConsoleWriteLine("lost too");
                              platform::SmallFontTextMode();
                              platform::Tone(440, 1);
                            },
                            {.with_terminal = false});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.standard_output, "");
}

TEST(Console, ToneRingsTheBellAndLastsItsDuration) {
  struct Case {
    const char* term;
    int frequency_hz;
    const char* rung;
  };
  const Case cases[] = {
      {"xterm", 440, "\a"},
      {"linux", 440, "\x1b[10;440]\x1b[11;300]\a"},
      {"xterm", 18, ""},  // too low to sound, but the call still waits
      {"linux", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.term << " " << c.frequency_hz);
    const int frequency_hz = c.frequency_hz;
    ChildRun run = RunInChild({{"TERM", c.term}, {"NO_COLOR", nullptr}},
                              [frequency_hz] { platform::Tone(frequency_hz, 300); });
    EXPECT_EQ(run.terminal, c.rung);
    EXPECT_GE(run.elapsed_ms, 290);
  }
}

TEST(Console, CodePageTextInTheLocalesCharacterSet) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, "C.UTF-8", true},
      {nullptr, nullptr, "en_US.utf8", true},
      {nullptr, nullptr, "de_DE.UTF-8@euro", true},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "en_US", false},
      {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {"C", nullptr, "C.UTF-8", false},  // LC_ALL first
      {nullptr, "C", "C.UTF-8", false},  // then LC_CTYPE
      {nullptr, "C.UTF-8", "C", true},
      {"", nullptr, "C.UTF-8", true},  // an empty one counts as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
                 << (c.lang ? c.lang : "-"));
    ChildRun run = RunInChild(
        {{"TERM", "dumb"}, {"LC_ALL", c.lc_all}, {"LC_CTYPE", c.lc_ctype}, {"LANG", c.lang}}, [] {
          platform::ConsoleWriteLine(
              "KELVO : \xA5"
              "ANDU.ZIP");
          // Standard error is the terminal too.
          platform::ReportLine(
              "KELVO: C:\\CD\\\xA5"
              "ANDU.ZIP");
          platform::ReportHostLine("host \xC3\xB1");
        });
    EXPECT_EQ(run.terminal, c.utf8 ? "KELVO : \xC3\x91"
                                     "ANDU.ZIP\r\n"
                                     "KELVO: C:\\CD\\\xC3\x91"
                                     "ANDU.ZIP\r\nhost \xC3\xB1\r\n"
                                   : "KELVO : \xA5"
                                     "ANDU.ZIP\r\n"
                                     "KELVO: C:\\CD\\\xA5"
                                     "ANDU.ZIP\r\nhost \xC3\xB1\r\n");
  }
}

}  // namespace
