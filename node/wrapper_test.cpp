#include "node/wrapper.h"

#include <gtest/gtest.h>

#include <string>

namespace node {
namespace {

TEST(Wrapper, ARunsCauseComesFromItsExitAndStatusLine) {
  RunFacts facts;
  facts.node = "3";
  facts.runner = "bbs";
  facts.ra = "C:\\RA";
  facts.env_file = "/etc/kelvo/board.env";
  facts.program = "/srv/c/KELVO/KELVO";
  const struct {
    const char* name;
    int exit_code;
    bool signaled;
    const char* status;
    std::string cause_begins;
  } cases[] = {
      {"all stamped", 0, false, "done 3 0", ""},
      {"nothing there", 0, false, "done 0 0", ""},
      {"a malformed count", 0, false, "done x y", ""},
      {"one left alone", 0, false, "done 3 1", "1 archive was not stamped (the line above"},
      {"two left alone", 0, false, "done 3 2", "2 archives were not stamped (the lines above"},
      {"no configuration", 0, false, "no-configuration",
       "KELVO found no configuration: RA=C:\\RA from /etc/kelvo/board.env names no folder"},
      {"no work folder", 0, false, "no-work-folder C:\\CD\\3",
       "the node's work folder C:\\CD\\3 is missing, or user bbs may not list it"},
      {"a log that could not be opened", 5, false, "",
       "KELVO stopped with a run-time error (access was denied; its line"},
      {"a device error over 128 is no signal", 162, false, "",
       "KELVO stopped with a run-time error (a device failed;"},
      {"a signal", 128 + 9, true, "", "KELVO was ended by signal 9 before it finished"},
      {"no status line", 0, false, "",
       "/srv/c/KELVO/KELVO ended without telling how its run went: is it the KELVO of this "
       "kelvo-node, " KELVO_VERSION "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts.exit_code = c.exit_code;
    facts.signaled = c.signaled;
    facts.status = c.status;
    const std::string cause = RunCause(facts);
    EXPECT_EQ(cause.substr(0, c.cause_begins.size()), c.cause_begins);
    EXPECT_EQ(cause.empty(), c.cause_begins.empty());
  }
}

}  // namespace
}  // namespace node
