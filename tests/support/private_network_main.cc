// main() for test programs whose every test makes lookups: the program
// moves itself into a private network, with its own loopback and its own
// resolver configuration, before the first test runs.
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "testbed.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests makes no lookup and needs no privileges.
  if (!testing::GTEST_FLAG(list_tests)) {
    const std::string error = testbed::enter_private_network();
    if (!error.empty()) {
      fprintf(stderr, "cannot set up the private test network: %s\n",
              error.c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
