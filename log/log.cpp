#include "log/log.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "log/log_line.h"
#include "platform/bounded_text.h"
#include "platform/platform.h"
#include "toolkit/toolkit.h"

namespace log_writer {
namespace {

constexpr std::size_t kTagMax = 8;
constexpr std::size_t kProbeRecordSize = 128;
constexpr std::uint8_t kProbeMode =
    platform::OpenMode(platform::Access::kReadWrite, platform::Sharing::kCompatibility);
constexpr int kToneFrequencyHz = 600;
constexpr int kToneDurationMs = 100;
// The pause ends once more than this has passed: just over one second.
constexpr std::int32_t kPauseHundredths = 100;
constexpr std::int32_t kHundredthsPerDay = 8640000;
constexpr int kPollIntervalMs = 10;

constexpr std::array<char, 8> kLogLevelMarks = {'>', '!', '?', ' ', ' ', ' ', ' ', '+'};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct LogSettings {
  std::uint16_t style = 0;
  Text79 file_path;
  Text8 tag;
};
LogSettings settings = {};

void AppendTwoDigits(Text255& text, int value) {
  text.Append(static_cast<char>('0' + value / 10 % 10));
  text.Append(static_cast<char>('0' + value % 10));
}

void AppendTimeText(Text255& text, const platform::TimeOfDayValue& time) {
  AppendTwoDigits(text, time.hour);
  text.Append(':');
  AppendTwoDigits(text, time.minute);
  text.Append(':');
  AppendTwoDigits(text, time.second);
}

void AppendDateTimeText(Text255& text, const platform::DateValue& date,
                        const platform::TimeOfDayValue& time) {
  AppendTwoDigits(text, date.day);
  text.Append('-');
  if (date.month >= 1 && date.month <= 12) text.Append(kMonthNames[date.month - 1]);
  text.Append(' ');
  AppendTimeText(text, time);
}

void Check(int code, std::string_view operation) {
  if (code != platform::kOk) platform::RunError(code, operation);
}

/// Just over one second. The clock starts again at 0 at midnight; a pause across it
/// counts the day's length back in, or it would never end.
void Pause() {
  const std::int32_t start = toolkit::HundredthsSinceMidnight();
  for (;;) {
    const std::int32_t now = toolkit::HundredthsSinceMidnight();
    std::int32_t elapsed = now - start;
    if (now < start) elapsed += kHundredthsPerDay;
    if (elapsed > kPauseHundredths) return;
    platform::SleepMilliseconds(kPollIntervalMs);
  }
}

/// The tone and the pause of one attempt on a held file.
void SignalAndPause() {
  platform::Tone(kToneFrequencyHz, kToneDurationMs);
  Pause();
}

// What one probe of the log found.
enum class ProbeResult {
  kFree,        // the probe opened the file: nobody holds it
  kHeld,        // another process holds the file
  kNeverOpens,  // refused for good (read-only, a directory): no waiting will open it
  kFault,       // any other failure
};

/// Opens the file for reading and writing and closes it again, reading nothing.
ProbeResult Probe(std::string_view operation) {
  platform::RecordFile probe;
  const int code =
      platform::OpenRecordFile(probe, settings.file_path, kProbeRecordSize, kProbeMode);
  if (code == platform::kOk) {
    Check(platform::CloseRecordFile(probe), operation);
    return ProbeResult::kFree;
  }
  if (HeldByAnother(code)) return ProbeResult::kHeld;
  return code == platform::kAccessDenied ? ProbeResult::kNeverOpens : ProbeResult::kFault;
}

/// Returns once the file can be opened for reading and writing, or at once when it is
/// missing or can never be opened so (the open that follows then reports it). While
/// another process holds the file it signals and pauses, for as long as the hold lasts.
/// Any other failure of the probe costs one tone and one pause. True when the probe opened
/// the file: it is there and may be had.
bool WaitForLogFile(std::string_view operation) {
  if (!toolkit::FileExists(settings.file_path)) return false;
  for (;;) {
    switch (Probe(operation)) {
      case ProbeResult::kFree:
        return true;
      case ProbeResult::kNeverOpens:
        return false;
      case ProbeResult::kHeld:
        SignalAndPause();
        break;
      case ProbeResult::kFault:
        SignalAndPause();
        return false;
    }
  }
}

// The steps of opening the log to write at its end, from kWait to kOpened.
enum class OpenStep {
  kWait,    // until no other process holds the file
  kLookUp,  // open it for reading: is it there, and may it be had? (a probe that opened it tells)
  kAppend,  // it is there: reopen it to write at its end
  kCreate,  // it is missing: create it, never replacing an entry the look-up could not open
  kHeld,    // another process took the file after the wait: signal, pause, wait again
  kOpened,
};

// Another node may create a missing log between the look-up and the create; the create
// then fails, and one more round from the wait finds the file there.
constexpr int kCreateAttempts = 2;

/// Opens the log to write at its end, creating it when missing. Another process may take
/// the file between the wait and the open: stopping the run would lose the line for a hold
/// that ends by itself, so that is waited for like any other hold. Any other failure stops
/// the run.
void OpenForAppending(platform::TextFile& file, std::string_view operation) {
  int look_up_code = platform::kOk;
  int creates_made = 0;
  bool probed = false;  // the probe opened the file right before this step
  OpenStep step = OpenStep::kWait;
  while (step != OpenStep::kOpened) {
    switch (step) {
      case OpenStep::kWait:
        // A probe that opened the file has looked it up already.
        probed = WaitForLogFile(operation);
        step = probed ? OpenStep::kAppend : OpenStep::kLookUp;
        break;
      case OpenStep::kLookUp: {
        probed = false;
        platform::TextFile reader;
        look_up_code = platform::OpenTextRead(reader, settings.file_path);
        if (look_up_code == platform::kOk) {
          platform::CloseText(reader);
          step = OpenStep::kAppend;
        } else {
          step = HeldByAnother(look_up_code) ? OpenStep::kHeld : OpenStep::kCreate;
        }
        break;
      }
      case OpenStep::kAppend: {
        const int code = platform::AppendText(file, settings.file_path);
        if (code == platform::kOk) {
          step = OpenStep::kOpened;
        } else if (HeldByAnother(code)) {
          step = OpenStep::kHeld;
        } else if (code == platform::kFileNotFound && probed) {
          // Gone since the probe: the look-up tells whether to make it.
          step = OpenStep::kLookUp;
        } else {
          platform::RunError(code, operation);
        }
        break;
      }
      case OpenStep::kCreate: {
        const int code = platform::CreateNewText(file, settings.file_path);
        ++creates_made;
        if (code == platform::kOk) {
          step = OpenStep::kOpened;
        } else if (look_up_code == platform::kFileNotFound && creates_made < kCreateAttempts) {
          step = OpenStep::kWait;
        } else {
          platform::RunError(code, operation);
        }
        break;
      }
      case OpenStep::kHeld:
        SignalAndPause();
        step = OpenStep::kWait;
        break;
      case OpenStep::kOpened:
        break;
    }
  }
}

}  // namespace

bool HeldByAnother(int code) {
  if (code == platform::kGeneralFailure) return true;
  return code == platform::kAccessDenied &&
         platform::ExtendedError() == platform::kSharingViolation;
}

std::optional<Text255> ComposeLogLine(std::uint16_t style, std::uint8_t level, std::string_view tag,
                                      std::string_view message, const platform::DateValue& date,
                                      const platform::TimeOfDayValue& time) {
  if (style != 0 && style != 1) return std::nullopt;
  Text255 line;
  line.Append(level < kLogLevelMarks.size() ? kLogLevelMarks[level] : ' ');
  line.Append(' ');
  if (style == 0) {
    AppendDateTimeText(line, date, time);
    line.Append(' ');
    line.Append(tag);
    line.Append(' ');
  } else {
    AppendTimeText(line, time);
    line.Append("  ");
  }
  line.Append(message);
  return line;
}

void LogOpen(std::string_view path, std::string_view tag, std::uint8_t style) {
  constexpr std::string_view kOperation = "LogOpen";
  settings.style = style;
  settings.file_path = Text79(path);
  settings.tag = Text8(toolkit::UpperText(tag.substr(0, kTagMax)));
  platform::TextFile file;
  OpenForAppending(file, kOperation);
  Check(platform::CloseText(file), kOperation);
}

void LogWrite(std::uint8_t level, std::string_view message) {
  constexpr std::string_view kOperation = "LogWrite";
  platform::TextFile file;
  OpenForAppending(file, kOperation);
  // The date first, then the time, as the line shows them.
  const platform::DateValue date = platform::CurrentDate();
  const platform::TimeOfDayValue time = platform::TimeOfDay();
  const std::optional<Text255> line =
      ComposeLogLine(settings.style, level, settings.tag, message, date, time);
  if (line) Check(platform::WriteLine(file, *line), kOperation);
  Check(platform::CloseText(file), kOperation);
}

}  // namespace log_writer
