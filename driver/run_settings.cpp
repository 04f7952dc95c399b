#include "driver/run_settings.h"

namespace driver {
namespace {
RunSettings settings = {};
}  // namespace

const RunSettings& Settings() { return settings; }
RunSettings& MutableSettings() { return settings; }

}  // namespace driver
