// The check every end-to-end case makes: the helper ended by itself, with
// the expected status, output and diagnostic.
#ifndef OSTREVANE_TESTS_OUTCOME_H_
#define OSTREVANE_TESTS_OUTCOME_H_

#include <gtest/gtest.h>

#include "spawn.h"

// `Case` is any case struct with `status`, `out` and `err` members.
template <typename Case>
void expect_outcome(const Case& c, const SpawnResult& r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

#endif  // OSTREVANE_TESTS_OUTCOME_H_
