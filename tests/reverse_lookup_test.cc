#include <gtest/gtest.h>
#include "testbed.h"
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
