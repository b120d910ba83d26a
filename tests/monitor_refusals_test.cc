// A service's sandbox may refuse any call the monitor makes, and under a
// filter that answers with an error the helper learns it only from that
// error. Whatever the call, the helper must end in time: with the name, or
// with one line and status 3. A refusal must never hang it until the
// service gives up, nor pass for an answer. Each call the monitor makes
// once its child has started is refused in turn (support/
// refuse_in_monitor.cc), with EPERM as systemd and the container runtimes
// answer and with ENOSYS as some do for a call they do not know, during a
// genuine lookup and during a subverted one that waits for ever.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lookup_deadline.h"
#include "spawn.h"
#include "testbed.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_OPERATION_FAILED = 3;

struct MonitorCall {
  const char* name;
  long nr;
};

// Every call the monitor makes after it forks its child: following the
// child's setup, starting another child where a step was refused, watching,
// answering, ending and reaping it, and writing the outcome.
const MonitorCall MONITOR_CALLS[] = {
    {"read", __NR_read},
    {"write", __NR_write},
    {"close", __NR_close},
#ifdef __NR_poll
    {"poll", __NR_poll},
#else
    {"ppoll", __NR_ppoll},
#endif
    {"ioctl", __NR_ioctl},
    {"recvmsg", __NR_recvmsg},
    {"process_vm_readv", __NR_process_vm_readv},
    {"socket", __NR_socket},
    {"pidfd_open", __NR_pidfd_open},
    {"pidfd_send_signal", __NR_pidfd_send_signal},
    {"kill", __NR_kill},
    {"waitid", __NR_waitid},
#if __SIZEOF_POINTER__ == 8
    {"clock_gettime", __NR_clock_gettime},
    {"fstat", __NR_fstat},
    {"newfstatat", __NR_newfstatat},
    {"fcntl", __NR_fcntl},
#else
    {"clock_gettime64", __NR_clock_gettime64},
    {"statx", __NR_statx},
    {"fcntl64", __NR_fcntl64},
#endif
    {"seccomp", __NR_seccomp},
    {"prctl", __NR_prctl},
    {"pipe2", __NR_pipe2},
    {"socketpair", __NR_socketpair},
    {"brk", __NR_brk},
#ifdef __NR_mmap2
    {"mmap2", __NR_mmap2},
#else
    {"mmap", __NR_mmap},
#endif
    {"munmap", __NR_munmap},
};

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

TEST(MonitorRefusals, EndInTimeWithTheNameOrOneLine) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  // The test network's configuration: one nameserver, timeout:1,
  // attempts:1. The helper's deadline follows from it.
  const long long deadline_ms = lookup_monitor::longest_lookup_ms(1, 1, 1);
  const char* scale = getenv("OSTREVANE_TEST_TIME_SCALE");
  const long long slack_ms = 1000LL * (scale != nullptr ? atoi(scale) : 1);
  struct Lookup {
    const char* name;
    std::string preload;
    std::vector<std::string> environment;
  };
  const Lookup lookups[] = {
      {"a genuine lookup", REFUSE_IN_MONITOR_PATH, {}},
      {"a subverted lookup that waits for ever",
       std::string(REFUSE_IN_MONITOR_PATH) + ":" + SUBVERTED_RESOLVER_PATH,
       {"OSTREVANE_SUBVERT=hang"}},
  };
  const int errors[] = {EPERM, ENOSYS};
  struct Run {
    const MonitorCall* call;
    int error_number;
    SpawnResult result;
    long long took;
  };
  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(lookup.name);
    const bool genuine = lookup.environment.empty();
    std::vector<Run> runs;
    for (const MonitorCall& call : MONITOR_CALLS) {
      for (const int error_number : errors) {
        runs.push_back(Run{&call, error_number, {}, 0});
      }
    }
    // A lookup that waits for ever takes its whole deadline: a few runs go
    // side by side, few enough that none waits for a processor to start.
    constexpr size_t SIDE_BY_SIDE = 6;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < SIDE_BY_SIDE; ++i) {
      threads.emplace_back([&lookup, &runs, &next] {
        for (size_t at = next++; at < runs.size(); at = next++) {
          Run& run = runs[at];
          SpawnOptions options;
          options.environment = lookup.environment;
          options.environment.push_back("LD_PRELOAD=" + lookup.preload);
          options.environment.push_back("OSTREVANE_REFUSE=" +
                                        std::to_string(run.call->nr));
          options.environment.push_back("OSTREVANE_REFUSE_ERRNO=" +
                                        std::to_string(run.error_number));
          options.timeout_ms = 30000;
          const long long started = now_ms();
          run.result = spawn_and_wait(helper_path(),
                                      request({"resolve-address", "192.0.2.7"}),
                                      options);
          run.took = now_ms() - started;
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    for (const Run& run : runs) {
      const SpawnResult& r = run.result;
      const MonitorCall& call = *run.call;
      SCOPED_TRACE(std::string(call.name) + " refused with " +
                   std::to_string(run.error_number));
      printf("%-28s %-17s %-6s %5lld ms  status %d  %s",
             genuine ? "genuine" : "subverted, waits", call.name,
             run.error_number == EPERM ? "EPERM" : "ENOSYS", run.took, r.status,
             r.err.empty() ? "\n" : r.err.c_str());
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, 0);
      EXPECT_LT(run.took, deadline_ms + slack_ms);
      if (r.status == STATUS_OK) {
        // Only a genuine lookup has a name to give.
        EXPECT_TRUE(genuine);
        EXPECT_EQ(r.out, "www.example.com");
        EXPECT_EQ(r.err, "");
        continue;
      }
      EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
      EXPECT_EQ(r.out, "");
      if (call.nr == __NR_write) {
        // The line itself cannot be written.
        EXPECT_EQ(r.err, "");
      } else {
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // A failed call of the monitor's is named as the one refused.
        const size_t named = r.err.find("() failed: ");
        if (named != std::string::npos && r.err.rfind("getnameinfo", 0)) {
          EXPECT_NE(std::string(call.name).find(r.err.substr(0, named)),
                    std::string::npos)
              << r.err;
        }
      }
    }
  }
}

}  // namespace
