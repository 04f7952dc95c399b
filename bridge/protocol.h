// The files kelvo-bridge and KELVO.COM exchange in the request folder.
//
//   <NODE>.REQ  written by KELVO.COM: one line, the request id (1 to 32 letters or digits),
//               then, after a blank, how many seconds KELVO.COM waits for the answer
//   <NODE>.ANS  written by the service: "<id> <code>", then the run's lines, each ending
//               in CR LF. Its name is upper case: DOSBox finds a new host file only
//               under its exact upper-case 8.3 name.
//   <NODE>.CNT  KELVO.COM's own count of the node's requests, the first part of each id;
//               the service leaves it alone.
//   <NODE>.LCK  a folder KELVO.COM holds while it makes its request and takes its count;
//               the service removes one that a stopped call left.
//
// A request names a node and nothing else: no program, path or option.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

inline constexpr std::size_t kNodeMax = 8;
inline constexpr std::size_t kRequestIdMax = 32;
// A request is one short line: more than this is not one.
inline constexpr std::size_t kRequestMax = 256;
// The exit code of an answer the service gives itself: the request could not be run.
inline constexpr int kRefusedCode = 1;

struct RequestName {
  bool is_request = false;  // the name ends in ".REQ" (any case)
  std::string node;         // upper case; empty when the name names no node
  std::string answer;       // the answer's name; empty when none can be named in DOS
};
/// What a host name in the request folder is: a request, for which node, answered where.
RequestName ClassifyName(std::string_view host_name);

/// Whether a node's name is one that DOS gives a device (NUL, CON, AUX, PRN, COM1-9,
/// LPT1-9), found in every folder: no folder, request or answer can have it.
bool IsDosDevice(std::string_view node);

inline constexpr int kWaitMaxS = 3600;
struct Request {
  std::string id;  // empty when the bytes are no request line
  int wait_s = 0;  // 0 when the request does not say
};
/// The request a request file holds.
Request ParseRequest(std::string_view bytes);

/// The whole answer: the first line, then `output` with every line end made CR LF.
std::string AnswerText(std::string_view request_id, int exit_code, std::string_view output);

}  // namespace bridge
