// The dry run: what a run for a node would use, and whether it could do its work.
#pragma once

#include <string_view>

namespace driver {

/// Tells, line by line on standard output, what a run of the program started as `program`
/// would use for `node` and what stands in its way, each problem on one line that says what
/// to change. Changes nothing. 0 when a run would work, 1 when it would not.
int Check(const char* program, std::string_view node);

}  // namespace driver
