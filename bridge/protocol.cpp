#include "bridge/protocol.h"

#include "platform/ascii.h"
#include "platform/dos_path.h"

namespace bridge {
namespace {

constexpr std::string_view kRequestExtension = ".REQ";
constexpr std::string_view kAnswerExtension = ".ANS";
constexpr char kCtrlZ = 26;

bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A character DOS allows in a file name, besides letters and digits.
bool IsDosNameSymbol(char c) {
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

}  // namespace

RequestName ClassifyName(std::string_view host_name) {
  RequestName name;
  if (host_name.size() <= kRequestExtension.size()) return name;
  const std::string_view stem = host_name.substr(0, host_name.size() - kRequestExtension.size());
  if (!platform::ascii::SameIgnoringCase(host_name.substr(stem.size()), kRequestExtension))
    return name;
  name.is_request = true;
  bool node = stem.size() <= kNodeMax;
  bool dos_name = stem.size() <= kNodeMax;
  for (char c : stem) {
    node = node && IsLetterOrDigit(c);
    dos_name = dos_name && (IsLetterOrDigit(c) || IsDosNameSymbol(c));
  }
  if (node) name.node = platform::ascii::Upper(stem);
  // A request for no node is still answered, where DOS could open the answer.
  if (dos_name) name.answer = platform::ascii::Upper(stem) + std::string(kAnswerExtension);
  return name;
}

bool IsDosDevice(std::string_view node) {
  return platform::dos_path::DeviceOf(node) != platform::dos_path::Device::kNone;
}

Request ParseRequest(std::string_view bytes) {
  // A DOS editor or COPY CON may end the file with Ctrl-Z.
  if (!bytes.empty() && bytes.back() == kCtrlZ) bytes.remove_suffix(1);
  if (bytes.ends_with("\r\n")) {
    bytes.remove_suffix(2);
  } else if (bytes.ends_with("\n")) {
    bytes.remove_suffix(1);
  }
  Request request;
  std::string_view id = bytes;
  if (const std::size_t blank = bytes.find(' '); blank != std::string_view::npos) {
    id = bytes.substr(0, blank);
    const std::string_view wait = bytes.substr(blank + 1);
    if (wait.empty() || wait.size() > 4) return {};
    int seconds = 0;
    for (char c : wait) {
      if (c < '0' || c > '9') return {};
      seconds = seconds * 10 + (c - '0');
    }
    if (seconds < 1 || seconds > kWaitMaxS) return {};
    request.wait_s = seconds;
  }
  if (id.empty() || id.size() > kRequestIdMax) return {};
  for (char c : id) {
    if (!IsLetterOrDigit(c)) return {};
  }
  request.id = std::string(id);
  return request;
}

std::string AnswerText(std::string_view request_id, int exit_code, std::string_view output) {
  std::string text(request_id);
  text += ' ';
  text += std::to_string(exit_code);
  text += "\r\n";
  // The terminal's output processing and the programs' own line ends meet here: CR LF,
  // LF and CR CR LF all end one line on the DOS screen as CR LF.
  std::size_t line_start = 0;
  while (line_start < output.size()) {
    std::size_t end = output.find('\n', line_start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = output.size();
    std::string_view line = output.substr(line_start, end - line_start);
    while (ended && line.ends_with('\r')) line.remove_suffix(1);
    text += line;
    text += "\r\n";
    line_start = end + 1;
  }
  return text;
}

}  // namespace bridge
