// kelvo-node: runs the board's KELVO for one node with the board's DOS environment, under a
// lock of that node, so that two runs of one node never overlap, and tells by its exit
// status whether the run did its work.
//
//   kelvo-node [--no-wait] [--kelvo-status] NODE [/HIGH]
//   kelvo-node --check NODE
//   kelvo-node --help | --version
//
// The environment comes from /etc/kelvo/board.env, or from the file KELVO_BOARD_ENV names:
// one NAME=value a line, read as data (node/settings.h). The caller waits for this program
// inside a download, so it starts KELVO and nothing else, and asks the host little.
#include "node/wrapper.h"

int main(int argc, char** argv) { return node::Main(argc, argv); }
