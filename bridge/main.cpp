// kelvo-bridge: the host service that runs KELVO for a board that cannot start a host
// program itself (a board under DOSBox, a DOS machine on a Samba share). KELVO.COM, on the
// board's side, writes a request named by the node in the request folder; this service runs
// the node and writes the answer that KELVO.COM shows and ends with.
//
//   kelvo-bridge [--kelvo-node PROGRAM] FOLDER
//   kelvo-bridge --help | --version
//
// It stays in the foreground and logs one line per event to standard error. Exit code 0
// after SIGTERM or SIGINT, 1 when the folder cannot be watched or goes away, 2 for a wrong
// command line.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "bridge/service.h"

namespace {

constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "Usage: kelvo-bridge [--kelvo-node PROGRAM] FOLDER\n"
    "Answers the requests that the board's KELVO.COM writes in the request folder FOLDER\n"
    "(a host path): each runs \"kelvo-node --kelvo-status NODE\" for the node the request\n"
    "names, and the answer gives KELVO.COM the run's exit code and lines.\n"
    "\n"
    "  --kelvo-node PROGRAM  the kelvo-node to run (default: the one beside this program)\n"
    "  --help                show this text and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Runs until SIGTERM. See kelvo-bridge(1).\n";

int Refuse(const std::string& message) {
  std::fprintf(stderr, "kelvo-bridge: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// The kelvo-node installed beside this program, as the package installs both.
std::string KelvoNodeBeside() {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return "kelvo-node";
  std::string own(path, static_cast<std::size_t>(length));
  return own.substr(0, own.rfind('/') + 1) + "kelvo-node";
}

}  // namespace

int main(int argc, char** argv) {
  bridge::Settings settings;
  int index = 1;
  for (; index < argc && argv[index][0] == '-'; ++index) {
    const std::string_view option = argv[index];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--version") {
      std::fputs("kelvo-bridge " KELVO_VERSION "\n", stdout);
      return 0;
    }
    if (option == "--kelvo-node" && index + 1 < argc) {
      settings.kelvo_node = argv[++index];
    } else {
      return Refuse("unknown option " + std::string(option));
    }
  }
  if (index + 1 != argc) return Refuse("one request folder expected");
  settings.folder = argv[index];
  if (settings.kelvo_node.empty()) settings.kelvo_node = KelvoNodeBeside();
  return bridge::Serve(settings);
}
