// The PC text console on the controlling terminal. Attribute bytes become ANSI SGR
// sequences, written only when the attribute shown has to change, right before the next
// output. Output goes straight to the descriptor, unbuffered, so that it never reorders
// with what the program writes to standard output.
#include "platform/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/child_variables.h"
#include "platform/code_page.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Light grey on black: shown as the terminal's own default colours.
constexpr std::uint8_t kStartAttribute = 0x07;
// The speaker stays silent at this frequency and below.
constexpr int kSilentMaxHz = 18;

constexpr std::string_view kResetSequence = "\x1b[0m";
// Clear, cursor to the top left, then ask for 80 columns by 50 lines (most terminals ignore it).
constexpr std::string_view kSmallFontSequence = "\x1b[2J\x1b[H\x1b[8;50;80t";

enum class Escapes : std::uint8_t {
  kNone,        // TERM unset or dumb: text only
  kMonochrome,  // NO_COLOR: reverse video and bold only
  kColour,
};

// A finished SGR sequence; the longest is "\x1b[0;97;47;5m".
struct Sequence {
  char bytes[24] = {};
  std::size_t length = 0;

  void Append(std::string_view text) {
    for (char c : text) {
      if (length < sizeof(bytes)) bytes[length++] = c;
    }
  }
  void AppendNumber(int number) {
    char digits[12] = {};
    int count = std::snprintf(digits, sizeof(digits), "%d", number);
    Append(std::string_view(digits, static_cast<std::size_t>(count)));
  }
  std::string_view View() const { return std::string_view(bytes, length); }
  static Sequence Reset() {
    Sequence sequence;
    sequence.Append(kResetSequence);
    return sequence;
  }
};

struct ConsoleState {
  bool opened = false;
  int tty_fd = -1;  // -1: no terminal, output is dropped
  Escapes escapes = Escapes::kNone;
  bool monochrome = false;
  bool linux_console = false;
  bool exit_hook_set = false;
  // What went to the terminal, standard output and standard error, by this program and by
  // the programs it started (as they told it): what dosemu2 may still have to show.
  std::size_t output_bytes = 0;
  std::uint8_t attribute = kStartAttribute;     // for the next output
  std::uint8_t shown = kStartAttribute;         // the attribute last brought out
  Sequence shown_sequence = Sequence::Reset();  // the last sequence written
};
ConsoleState state = {};

// PC colours count blue as bit 0 and red as bit 2; ANSI the other way round.
int AnsiColour(int pc_colour) {
  return ((pc_colour & 1) << 2) | (pc_colour & 2) | ((pc_colour & 4) >> 2);
}

// Every sequence starts with 0 so that it does not depend on what was shown before.
Sequence SgrFor(std::uint8_t attribute, Escapes escapes) {
  const int foreground = attribute & 0x0F;
  const int background = (attribute >> 4) & 0x07;
  const bool blink = (attribute & 0x80) != 0;
  Sequence sequence;
  sequence.Append("\x1b[0");
  if (escapes == Escapes::kMonochrome) {
    if (background != 0) {
      sequence.Append(";7");
    } else if ((foreground & 0x08) != 0) {
      sequence.Append(";1");
    }
  } else if ((attribute & 0x7F) != kStartAttribute) {
    sequence.Append(";");
    sequence.AppendNumber(((foreground & 0x08) != 0 ? 90 : 30) + AnsiColour(foreground & 0x07));
    sequence.Append(";");
    sequence.AppendNumber(40 + AnsiColour(background));
  }
  if (blink) sequence.Append(";5");
  sequence.Append("m");
  return sequence;
}

// dosemu2's unix command copies what its program writes onto the DOS screen, about 1 KiB
// every 25 ms, and stops one pass after the program has ended: what was still queued then is
// held back until the next unix command, or lost when dosemu2 ends. So the program dosemu2
// started (its parent is the emulator) stays until what it and its children wrote could be
// shown. Output that one pass takes (1,024 bytes with CR LF line ends) needs no wait.
constexpr std::size_t kDosemuPassBytes = 800;
constexpr int kDosemuMsPerKiB = 50;
constexpr int kDosemuMarginMs = 100;
constexpr int kDosemuLongestWaitMs = 3000;

bool ParentIsDosemu() {
  char path[32] = {};
  std::snprintf(path, sizeof(path), "/proc/%ld/comm", child_variables::ParentId());
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = {};
  const ssize_t length = read(fd, name, sizeof(name) - 1);
  close(fd);
  // "dosemu2.bin", or "dosemu.bin" of older releases.
  return length >= 6 && std::strncmp(name, "dosemu", 6) == 0;
}

void LetDosemuShowOutput() {
  if (state.output_bytes <= kDosemuPassBytes || !ParentIsDosemu()) return;
  const std::size_t kib = (state.output_bytes + 1023) / 1024;
  const int wait_ms = static_cast<int>(
      std::min<std::size_t>(kib * kDosemuMsPerKiB + kDosemuMarginMs, kDosemuLongestWaitMs));
  SleepMilliseconds(wait_ms);
}

// At the end, the terminal's own colours, and what was written to the terminal sent before
// the program is gone, so that the last lines are not left behind in its output queue. Under
// dosemu2's unix command and under the bridge, standard output and error are this terminal.
void RestoreAtExit() {
  console::RestoreTerminal();
  if (state.tty_fd >= 0) tcdrain(state.tty_fd);
  LetDosemuShowOutput();
}

void SetExitHook() {
  if (!state.exit_hook_set) state.exit_hook_set = std::atexit(RestoreAtExit) == 0;
}

void EnsureOpen() {
  if (!state.opened) console::Open();
}

// What goes to the terminal in one write, gathered on the stack: the console writes a line
// for every archive, and allocates nothing for it. A longer text goes out in pieces.
struct Output {
  // A sequence, a line of 255 CP437 bytes of up to three UTF-8 bytes each, and its end.
  std::array<char, 1024> bytes{};
  std::size_t length = 0;

  void Append(std::string_view text) {
    while (!text.empty()) {
      if (length == bytes.size()) Flush();
      const std::size_t room = std::min(bytes.size() - length, text.size());
      std::copy_n(text.data(), room, bytes.data() + length);
      length += room;
      text.remove_prefix(room);
    }
  }
  // CP437 text in the locale's character set.
  void AppendText(std::string_view cp437) {
    if (!LocaleIsUtf8()) {
      Append(cp437);
      return;
    }
    for (std::size_t start = 0; start < cp437.size();) {
      std::size_t end = start;
      while (end < cp437.size() && static_cast<unsigned char>(cp437[end]) < 0x80) ++end;
      Append(cp437.substr(start, end - start));
      if (end < cp437.size()) {
        Append(code_page::Utf8OfHighByte(static_cast<unsigned char>(cp437[end])));
        ++end;
      }
      start = end;
    }
  }
  void Flush() {
    console::WriteAll(state.tty_fd, std::string_view(bytes.data(), length));
    length = 0;
  }
};

// Brings the terminal to the current attribute before text or a line end: the sequence
// that does it goes out ahead of what follows.
void ShowAttribute(Output& out) {
  if (state.escapes == Escapes::kNone || state.attribute == state.shown) return;
  state.shown = state.attribute;
  // Attributes that look alike on this terminal need no new sequence.
  const Sequence sequence = SgrFor(state.attribute, state.escapes);
  if (sequence.View() == state.shown_sequence.View()) return;
  out.Append(sequence.View());
  state.shown_sequence = sequence;
}

// The attribute, the text and what ends it, in one write: a reader that passes the output
// on as it comes (dosemu2's unix command, a pipe) gets whole lines.
void Show(std::string_view text, std::string_view end) {
  Output out;
  ShowAttribute(out);
  out.AppendText(text);
  out.Append(end);
  out.Flush();
}

}  // namespace

namespace console {

void Open() {
  if (state.tty_fd >= 0) close(state.tty_fd);
  // O_NOCTTY: a process without a terminal must not acquire one by opening it.
  state.tty_fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const char* term = std::getenv("TERM");
  const char* no_color = std::getenv("NO_COLOR");
  state.monochrome = no_color != nullptr && no_color[0] != '\0';
  if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) {
    state.escapes = Escapes::kNone;
  } else {
    state.escapes = state.monochrome ? Escapes::kMonochrome : Escapes::kColour;
  }
  state.linux_console = term != nullptr && std::strncmp(term, "linux", 5) == 0;
  state.attribute = kStartAttribute;
  state.shown = kStartAttribute;
  state.shown_sequence = Sequence::Reset();
  state.opened = true;
  SetExitHook();
}

void RestoreTerminal() {
  if (state.tty_fd < 0 || state.escapes == Escapes::kNone) return;
  if (state.shown_sequence.View() == kResetSequence) return;
  WriteAll(state.tty_fd, kResetSequence);
  state.shown = kStartAttribute;
  state.shown_sequence = Sequence::Reset();
}

void WriteAll(int fd, std::string_view bytes) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO || fd == state.tty_fd) {
    state.output_bytes += bytes.size();
    SetExitHook();
  }
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace console

std::size_t OutputBytes() { return state.output_bytes; }

void AddChildOutputBytes(std::size_t bytes) {
  state.output_bytes += bytes;
  SetExitHook();
}

void ConsoleWrite(std::string_view text) {
  EnsureOpen();
  if (state.tty_fd < 0 || text.empty()) return;
  Show(text, {});
}

void ConsoleWriteLine(std::string_view text) {
  EnsureOpen();
  if (state.tty_fd < 0) return;
  // The terminal's output processing turns the line feed into CR LF.
  Show(text, "\n");
}

std::uint8_t TextAttribute() {
  EnsureOpen();
  return state.attribute;
}

void SetTextAttribute(std::uint8_t attribute) {
  EnsureOpen();
  state.attribute = attribute;
}

bool IsMonochrome() {
  EnsureOpen();
  return state.monochrome;
}

void SmallFontTextMode() {
  EnsureOpen();
  state.attribute = kStartAttribute;
  if (state.tty_fd < 0 || state.escapes == Escapes::kNone) return;
  // Back to the default colours first: a terminal clears in the colours in force.
  console::RestoreTerminal();
  console::WriteAll(state.tty_fd, kSmallFontSequence);
}

void Tone(int frequency_hz, int duration_ms) {
  EnsureOpen();
  if (frequency_hz > kSilentMaxHz && state.tty_fd >= 0) {
    if (state.escapes != Escapes::kNone && state.linux_console) {
      // The pitch and length of the bell, then the bell.
      char bell[64] = {};
      int length = std::snprintf(bell, sizeof(bell), "\x1b[10;%d]\x1b[11;%d]\a", frequency_hz,
                                 duration_ms > 0 ? duration_ms : 0);
      console::WriteAll(state.tty_fd, std::string_view(bell, static_cast<std::size_t>(length)));
    } else {
      console::WriteAll(state.tty_fd, "\a");
    }
  }
  SleepMilliseconds(duration_ms);
}

}  // namespace platform
