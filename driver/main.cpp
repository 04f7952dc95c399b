// KELVO: stamps every ZIP archive in a board node's work directory with the board's banner.
#include "driver/options.h"
#include "driver/run.h"
#include "platform/child_variables.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // What this program passes to its children is its own: a value it inherited (from a
  // settings file, or a run that started it) must not steer its lookups or theirs.
  platform::child_variables::DropInherited();
  // --help, --version and --check leave the run's own path untouched.
  if (const int code = driver::StartOption(argc, argv); code >= 0) return code;
  platform::Init(argc, argv);
  return driver::Run();
}
