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

/// True when an open failed because another process holds the file, as opposed to a
/// file that no waiting will ever open (read-only, a directory).
bool HeldByAnother(int code) {
  if (code == platform::kGeneralFailure) return true;
  return code == platform::kAccessDenied &&
         platform::ExtendedError() == platform::kSharingViolation;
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

/// Returns once the file can be opened for reading and writing, or at once when it is
/// missing or can never be opened so (the open that follows then reports it). While
/// another process holds the file it signals and pauses, for as long as the hold lasts.
/// Any other failure of the probe costs one tone and one pause.
void WaitForLogFile(std::string_view operation) {
  if (!toolkit::FileExists(settings.file_path)) return;
  for (;;) {
    platform::RecordFile probe;
    const int code =
        platform::OpenRecordFile(probe, settings.file_path, kProbeRecordSize, kProbeMode);
    if (code == platform::kOk) {
      Check(platform::CloseRecordFile(probe), operation);
      return;
    }
    const bool held = HeldByAnother(code);
    if (code == platform::kAccessDenied && !held) return;
    SignalAndPause();
    if (!held) return;
  }
}

/// Opens the log to write at its end, creating it when missing. Another process may take
/// the file between the wait and the open: stopping the run would lose the line for a hold
/// that ends by itself, so that is waited for like any other hold. Another node may also
/// create a missing log between the read open and the create; the open is then tried once
/// more. Any other failure stops the run.
void OpenForAppending(platform::TextFile& file, std::string_view operation) {
  bool may_retry_create = true;
  for (;;) {
    WaitForLogFile(operation);
    platform::TextFile reader;
    const int read_code = platform::OpenTextRead(reader, settings.file_path);
    if (read_code == platform::kOk) {
      platform::CloseText(reader);
      const int code = platform::AppendText(file, settings.file_path);
      if (code == platform::kOk) return;
      if (!HeldByAnother(code)) platform::RunError(code, operation);
      SignalAndPause();
      continue;
    }
    if (HeldByAnother(read_code)) {
      SignalAndPause();
      continue;
    }
    // Never replaces an entry that the read open could not open.
    const int code = platform::CreateNewText(file, settings.file_path);
    if (code == platform::kOk) return;
    if (read_code == platform::kFileNotFound && may_retry_create) {
      may_retry_create = false;
      continue;
    }
    platform::RunError(code, operation);
  }
}

}  // namespace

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
