// Every outcome of every command under valgrind: no leak of any kind that
// is ours, and no memory error. valgrind cannot run the confined helper, so
// this runs the same code built without confinement.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "spawn.h"
#include "testbed.h"

namespace {

// Runs from inside the private network, where the DNS suites' servers are
// not running: one is started here.
TEST(Memcheck, NoLeakOrErrorOnAnyPath) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string input;
    int status;
    bool message;
  };
  const Case cases[] = {
      {"empty input", "", 1, false},
      {"unknown command", request({"reboot", "now"}), 1, false},
      {"version", request({"version"}), 0, false},
      {"version, surplus string", request({"version", ""}), 2, false},
      {"address missing", request({"resolve-address"}), 2, false},
      {"address, surplus string",
       request({"resolve-address", "192.0.2.7", "x"}), 2, false},
      {"address unusable", request({"resolve-address", "[::1]"}), 2, false},
      {"name found, IPv4", request({"resolve-address", "192.0.2.7"}), 0, false},
      {"name found, IPv6", request({"resolve-address", "2001:db8::53"}), 0,
       false},
      {"no name", request({"resolve-address", "192.0.2.200"}), 3, true},
      {"lookup refused", request({"resolve-address", "203.0.113.1"}), 3, true},
  };
  const std::string log = testing::TempDir() + "memcheck.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.args = {"--quiet",
                    "--leak-check=full",
                    "--show-leak-kinds=definite,indirect,possible",
                    "--errors-for-leak-kinds=definite,indirect,possible",
                    "--error-exitcode=99",
                    "--log-file=" + log,
                    OSTREVANE_UNCONFINED_HELPER_PATH};
    options.timeout_ms = 60000;
    const SpawnResult r = spawn_and_wait("/usr/bin/valgrind", c.input, options);
    std::ifstream in(log);
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_EQ(r.status, c.status) << report.str();
    EXPECT_EQ(report.str(), "");
    EXPECT_EQ(!r.err.empty(), c.message) << r.err;
  }
  unlink(log.c_str());
}

}  // namespace
