// The deadline after which the monitor ends a lookup's child: never before
// the resolver itself would give up over UDP, whatever the configuration,
// and by exactly the allowance for TCP and the child's start after it.
#include "lookup_deadline.h"

#include <limits.h>
#include <resolv.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using lookup_monitor::CHILD_START_MS;
using lookup_monitor::longest_lookup_ms;
using lookup_monitor::resolver_deadline_ms;

// The resolver's own walk through a lookup that gets no answer, as
// res_send.c makes it: `retry` rounds, each over every nameserver starting
// at `offset` (where rotate starts), adding for each the poll() timeout
// that send_dg() computes from that nameserver's index.
int64_t resolver_udp_ms(int retrans, int retry, int nscount, int offset) {
  int64_t total = 0;
  for (int attempt = 0; attempt < retry; ++attempt) {
    for (int shift = 0; shift < nscount; ++shift) {
      int ns = shift + offset;
      if (ns >= nscount) {
        ns -= nscount;
      }
      // `retrans << ns`, which C++ leaves undefined for a negative retrans.
      int seconds = retrans * (1 << ns);
      if (ns > 0) {
        seconds /= nscount;
      }
      if (seconds <= 0) {
        seconds = 1;
      }
      total += int64_t{seconds} * 1000;
    }
  }
  return total;
}

// Every timeout: from -1 and attempts: from 0 up to the caps that
// resolv.conf and RES_OPTIONS are held to (below them the parser takes a
// value as it is), with one to three nameservers, starting at the first as
// without rotate and at each of the others as rotate may.
TEST(LookupDeadline, CoversTheResolversWaitsPlusTheAllowance) {
  for (int retrans = -1; retrans <= RES_MAXRETRANS; ++retrans) {
    for (int retry = 0; retry <= RES_MAXRETRY; ++retry) {
      for (int nscount = 1; nscount <= MAXNS; ++nscount) {
        const int64_t bound = longest_lookup_ms(retrans, retry, nscount);
        const int64_t tcp_ms =
            int64_t{nscount} * (retrans > 0 ? retrans : 1) * 1000;
        for (int offset = 0; offset < nscount; ++offset) {
          SCOPED_TRACE("timeout:" + std::to_string(retrans) + " attempts:" +
                       std::to_string(retry) + ", " + std::to_string(nscount) +
                       " nameservers, starting at " + std::to_string(offset));
          const int64_t udp_ms =
              resolver_udp_ms(retrans, retry, nscount, offset);
          EXPECT_GE(bound, udp_ms);
          EXPECT_EQ(bound, udp_ms + tcp_ms + CHILD_START_MS);
        }
      }
    }
  }
}

TEST(LookupDeadline, MatchesHandCheckedConfigurations) {
  struct Case {
    const char* name;
    int retrans;
    int retry;
    int nscount;
    int64_t expected_ms;
  };
  // seconds(0) = timeout, seconds(ns) = (timeout << ns) / nameservers, at
  // least 1; UDP = attempts * their sum; TCP = nameservers * max(timeout, 1);
  // then one second for the child's start.
  const Case cases[] = {
      // 2 * 1 = 2; TCP 1; start 1.
      {"timeout:1 attempts:2, one nameserver", 1, 2, 1, 4000},
      // 2 * (5 + 10/3 + 20/3) = 2 * (5 + 3 + 6) = 28; TCP 3 * 5 = 15; 1.
      {"timeout:5 attempts:2, three nameservers", 5, 2, 3, 44000},
      // The defaults: 2 * 5 = 10; TCP 5; 1.
      {"timeout:5 attempts:2, one nameserver", 5, 2, 1, 16000},
      // 3 * (3 + 6/2) = 18; TCP 2 * 3 = 6; 1.
      {"timeout:3 attempts:3, two nameservers", 3, 3, 2, 25000},
      // 1 + 2/3 = 0 -> 1, 4/3 = 1: 3; TCP 3; 1.
      {"timeout:1 attempts:1, three nameservers, rounding to the floor", 1, 1,
       3, 7000},
      // 2 * (0 -> 1, 0/2 -> 1) = 4; TCP 2 * 1 = 2; 1.
      {"timeout:0, which takes the one-second floor", 0, 2, 2, 7000},
      // Every wait is negative before the floor: 5 * 3 * 1 = 15; TCP 3; 1.
      {"timeout:-2147483648, as strtol() and the parser leave it", INT_MIN, 5,
       3, 19000},
      // The most the parser allows: 5 * (30 + 60/3 + 120/3) = 5 * 90 = 450;
      // TCP 3 * 30 = 90; 1.
      {"timeout:30 attempts:5, three nameservers", 30, 5, 3, 541000},
      // No query is sent; the TCP allowance stays: 5; 1.
      {"attempts:0", 5, 0, 1, 6000},
      {"attempts:-1, which the parser takes as it is", 5, -1, 1, 6000},
      // The resolver gives up at once.
      {"no nameserver", 5, 2, 0, 1000},
      {"a negative count of them", 5, 2, -1, 1000},
      // The resolver keeps three at most: as for three, 44 s.
      {"more nameservers than the resolver keeps", 5, 2, 7, 44000},
      // Set in _res by hand: INT_MAX over UDP, INT_MAX over TCP, 1, which
      // 32 bits would not hold.
      {"timeout:INT_MAX, one nameserver, once", INT_MAX, 1, 1, 4294967295000},
      // INT_MAX + 2 * INT_MAX / 3 + 4 * INT_MAX / 3 = 2147483647 +
      // 1431655764 + 2863311529 = 6442450940, where doubling in 32 bits
      // would wrap; TCP 3 * INT_MAX = 6442450941; 1.
      {"timeout:INT_MAX, three nameservers, once", INT_MAX, 1, 3,
       12884901882000},
      {"timeout:INT_MAX attempts:INT_MAX, which saturates", INT_MAX, INT_MAX, 3,
       INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(longest_lookup_ms(c.retrans, c.retry, c.nscount), c.expected_ms);
  }
}

// Puts back what a test changed in the resolver's state and environment.
class ResolverStateGuard {
 public:
  ResolverStateGuard() : retrans_(_res.retrans), retry_(_res.retry) {
    const char* options = getenv("RES_OPTIONS");
    had_options_ = options != nullptr;
    if (had_options_) {
      options_ = options;
    }
  }
  ~ResolverStateGuard() {
    if (had_options_) {
      setenv("RES_OPTIONS", options_.c_str(), 1);
    } else {
      unsetenv("RES_OPTIONS");
    }
    _res.retrans = retrans_;
    _res.retry = retry_;
  }
  ResolverStateGuard(const ResolverStateGuard&) = delete;
  ResolverStateGuard& operator=(const ResolverStateGuard&) = delete;

 private:
  int retrans_;
  int retry_;
  bool had_options_ = false;
  std::string options_;
};

// The deadline comes from what res_init() left in _res: RES_OPTIONS
// applied after resolv.conf, and capped as the parser caps it.
TEST(LookupDeadline, TakesTheConfigurationResInitRead) {
  struct Case {
    const char* options;
    int retrans;
    int retry;
  };
  const Case cases[] = {
      {"timeout:2 attempts:4", 2, 4},
      {"timeout:99 attempts:9", RES_MAXRETRANS, RES_MAXRETRY},
  };
  const ResolverStateGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(setenv("RES_OPTIONS", c.options, 1), 0);
    // A value of its own in _res has res_init() read the configuration
    // afresh rather than reuse what an earlier test had it read.
    _res.retrans = 1;
    ASSERT_EQ(res_init(), 0);
    ASSERT_EQ(_res.retrans, c.retrans);
    ASSERT_EQ(_res.retry, c.retry);
    EXPECT_EQ(resolver_deadline_ms(),
              longest_lookup_ms(c.retrans, c.retry, _res.nscount));
  }
}

}  // namespace
