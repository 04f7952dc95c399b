// The text-line reader: the first input byte is the room a line is read into, the rest
// is the file. Every line must be what the model of the line rules gives.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DOSDRIVE_C", fuzz::ScratchDir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::WriteFile(fuzz::ScratchDir() + "/INPUT.TXT", text);
  const std::vector<std::string> expected = fuzz::ModelLines(text, max);

  platform::TextFile file;
  fuzz::Check(platform::OpenTextRead(file, "C:\\INPUT.TXT") == platform::kOk, "open");
  // Exactly max bytes, so that a write past the room is caught; never null, as no caller's is.
  const std::unique_ptr<char[]> room(new char[max]);
  std::size_t count = 0;
  for (;;) {
    bool at_end = true;
    fuzz::Check(platform::AtEndOfText(file, at_end) == platform::kOk, "end test");
    if (at_end) break;
    fuzz::Check(count < expected.size(), "more lines than the text holds");
    std::size_t length = 0;
    fuzz::Check(platform::ReadLine(file, room.get(), max, length) == platform::kOk, "read");
    fuzz::Check(length <= max, "line longer than its room");
    const std::string_view line(room.get(), length);
    fuzz::Check(line.find_first_of("\r\x1A") == std::string_view::npos, "CR or Ctrl-Z in a line");
    fuzz::Check(line == expected[count], "line differs from the model");
    ++count;
  }
  fuzz::Check(count == expected.size(), "fewer lines than the text holds");
  fuzz::Check(platform::CloseText(file) == platform::kOk, "close");
  return 0;
}
