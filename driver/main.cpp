// KELVO: stamps every ZIP archive in a board node's work directory with the board's banner.
#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::Init(argc, argv);
  return driver::Run();
}
