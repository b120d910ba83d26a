// The example parent, run as a service would run it, against the real
// helper and DNS in the private test network: every outcome, in the states
// a service may be in when it spawns the helper (SIGCHLD ignored, a
// subreaper, a SIGCHLD handler that reaps every child), a helper that a
// filter kills, a nameserver that never answers, and the deadline it works
// out from the resolver configuration, against the C library's reading of
// that configuration and the helper's own formula; and the table of
// deadlines in docs/integrating.md, against the same formula.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lookup_deadline.h"
#include "spawn.h"
#include "testbed.h"

namespace {

const std::string EXAMPLE = EXAMPLE_PATH;
const std::string LAUNCHER = PARENT_LAUNCHER_PATH;
const std::string PRELOAD = std::string("LD_PRELOAD=") + PARENT_PRELOAD_PATH;

// What the example prints for each way of ending, where it has no name.
const std::string SIGCHLD_IGNORED =
    "error: outcome unknown: SIGCHLD is ignored here, and the kernel discards "
    "the helper's exit status\n";
const std::string TAKEN_ELSEWHERE =
    "error: outcome unknown: another waiter in this process took the helper's "
    "exit status\n";

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * int64_t{1000} + t.tv_nsec / 1000000;
}

// How the example is started: through the launcher in `mode`, or directly
// when that is empty, with `environment`.
struct Parent {
  const char* name;
  std::string mode;
  std::vector<std::string> environment;
};

SpawnResult run_example(const Parent& parent,
                        const std::vector<std::string>& example_args,
                        int timeout_ms = 10000) {
  SpawnOptions options;
  options.environment = parent.environment;
  options.timeout_ms = timeout_ms;
  std::string program = EXAMPLE;
  if (!parent.mode.empty()) {
    program = LAUNCHER;
    options.args = {parent.mode, EXAMPLE};
  }
  options.args.insert(options.args.end(), example_args.begin(),
                      example_args.end());
  return spawn_and_wait(program, "", options);
}

// A UDP socket on port 53 of `address` that takes queries and never
// answers, as a nameserver that is down does when nothing even refuses.
class DeadNameserver {
 public:
  explicit DeadNameserver(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    inet_pton(AF_INET, address, &where.sin_addr);
    bound_ = fd_ >= 0 &&
             bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~DeadNameserver() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  DeadNameserver(const DeadNameserver&) = delete;
  DeadNameserver& operator=(const DeadNameserver&) = delete;
  bool bound() const { return bound_; }
  // Queries that reached it so far.
  int queries() const {
    char buffer[512];
    int count = 0;
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      ++count;
    }
    return count;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ExampleParent : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dnsmasq_ = new testbed::Dnsmasq;
    const std::string error = dnsmasq_->start();
    ASSERT_EQ(error, "");
    char directory[] = "/tmp/example-parent.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    directory_ = new std::string(directory);
    // The real helper under a filter of its parent's that kills a call it
    // makes, as a service's sandbox may: it dies of SIGSYS.
    killed_helper_ = new std::string(*directory_ + "/killed-by-filter");
    std::ofstream(*killed_helper_)
        << "#!/bin/sh\nexec " << LAUNCHER << " kill-close-range "
        << helper_path() << "\n";
    ASSERT_EQ(chmod(killed_helper_->c_str(), 0755), 0);
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    unlink(killed_helper_->c_str());
    rmdir(directory_->c_str());
    delete killed_helper_;
    delete directory_;
  }

  static testbed::Dnsmasq* dnsmasq_;
  static std::string* directory_;
  static std::string* killed_helper_;
};

testbed::Dnsmasq* ExampleParent::dnsmasq_ = nullptr;
std::string* ExampleParent::directory_ = nullptr;
std::string* ExampleParent::killed_helper_ = nullptr;

// Each request in each state of the parent: a name only where the helper
// gave one and the example could learn that it did; never a name where the
// outcome cannot be known.
TEST_F(ExampleParent, ReportsEveryOutcomeOrThatItIsUnknown) {
  struct Request {
    const char* name;
    bool killed_by_filter;
    const char* address;
    std::string out;
  };
  const std::string killed = "error: the helper was ended by signal " +
                             std::to_string(SIGSYS) + " (" + strsignal(SIGSYS) +
                             ")\n";
  const Request requests[] = {
      {"known IPv4 address", false, "192.0.2.7", "name: www.example.com\n"},
      {"known IPv6 address", false, "2001:db8::53", "name: ns1.example.org\n"},
      {"unknown address", false, "192.0.2.200",
       "error: lookup failed: getnameinfo() failed: -2 (Name or service not "
       "known)\n"},
      {"malformed address", false, "bogus",
       "error: not an IPv4 or IPv6 address\n"},
      {"helper killed by a filter", true, "192.0.2.7", killed},
  };
  struct Case {
    Parent parent;
    // What every request gives instead of its own outcome, when not empty.
    std::string instead;
  };
  const Case cases[] = {
      {{"a plain parent", "", {}}, ""},
      {{"a subreaper", "subreaper", {}}, ""},
      {{"SIGCHLD ignored", "sigchld-ignored", {}}, SIGCHLD_IGNORED},
      {{"a SIGCHLD handler that reaps every child",
        "",
        {PRELOAD, "PARENT_PRELOAD=reaper"}},
       TAKEN_ELSEWHERE},
  };
  for (const Case& c : cases) {
    for (const Request& request : requests) {
      SCOPED_TRACE(std::string(c.parent.name) + ", " + request.name);
      const std::string helper =
          request.killed_by_filter ? *killed_helper_ : helper_path();
      const SpawnResult result =
          run_example(c.parent, {helper, request.address});
      const std::string& expected = c.instead.empty() ? request.out : c.instead;
      EXPECT_EQ(result.out, expected);
      EXPECT_EQ(result.status, expected.rfind("name: ", 0) == 0 ? 0 : 1);
    }
  }
}

// The helper gets the resolver options the example passes and nothing
// else: no environment of the service's, no descriptor it left open, no
// signal it ignores or blocks.
TEST_F(ExampleParent, GivesTheHelperNothingOfTheServices) {
  const Parent parent{
      "a parent with its own environment and signals",
      "signals-changed",
      {"LD_LIBRARY_PATH=/nonexistent", "GLIBC_TUNABLES=glibc.malloc.check=0",
       "SERVICE_SECRET=1"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string environment;
  };
  const Case cases[] = {
      {"no resolver options", {}, " none"},
      {"resolver options",
       {"--res-options", "timeout:2 attempts:1"},
       " [RES_OPTIONS=timeout:2 attempts:1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.environment = parent.environment;
    const int log_file = open("/dev/null", O_WRONLY);  // not close-on-exec
    ASSERT_GE(log_file, 0);
    options.inherited_fd = log_file;
    options.inherited_fd_number = 7;
    options.args = {parent.mode, EXAMPLE};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.args.insert(options.args.end(), {LAUNCHER, "192.0.2.7"});
    const SpawnResult result = spawn_and_wait(LAUNCHER, "", options);
    close(log_file);
    EXPECT_EQ(result.out, "error: lookup failed: given: environment" +
                              c.environment +
                              "; descriptors 0 1 2; ignored signals none; "
                              "blocked signals none\n");
    EXPECT_EQ(result.status, 1);
  }
}

// A helper that ends before it reads the request makes the example's write
// fail with EPIPE; the example carries on to the status, and leaves SIGPIPE
// as it found it: default, not blocked, and not pending.
TEST_F(ExampleParent, TakesEpipeWithoutChangingSigpipe) {
  const Parent parent{"a parent whose writes wait for the reader to go",
                      "",
                      {PRELOAD, "PARENT_PRELOAD=late-write"}};
  const SpawnResult result = run_example(parent, {"/bin/true", "192.0.2.7"});
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, "error: the helper's answer is not a host name\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "SIGPIPE at exit: default, not blocked, not pending\n");
}

// With the default timeout:5, a first nameserver that never answers costs
// five seconds before the second one answers: the example's deadline,
// worked out from the configuration, lets the helper have them.
TEST_F(ExampleParent, WaitsOutADeadFirstNameserver) {
  const DeadNameserver dead("127.0.0.2");
  ASSERT_TRUE(dead.bound());
  testbed::ResolvConf conf;
  ASSERT_EQ(conf.lay("nameserver 127.0.0.2\nnameserver 127.0.0.1\n"), "");
  const int64_t started = now_ms();
  const SpawnResult result = run_example({"a plain parent", "", {}},
                                         {helper_path(), "192.0.2.7"}, 60000);
  const int64_t took = now_ms() - started;
  EXPECT_EQ(result.out, "name: www.example.com\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_GE(dead.queries(), 1);
  EXPECT_GE(took, 5000);
}

// Where no nameserver answers, the helper ends the lookup itself within
// the deadline the example works out, and says so; a shorter deadline on
// the command line has the example kill it, as a plain parent and as a
// subreaper, to which the helper's own child then falls.
TEST_F(ExampleParent, EndsALookupThatGetsNoAnswer) {
  const DeadNameserver dead("127.0.0.3");
  ASSERT_TRUE(dead.bound());
  testbed::ResolvConf conf;
  ASSERT_EQ(conf.lay("nameserver 127.0.0.3\noptions timeout:1 attempts:1\n"),
            "");
  struct Case {
    Parent parent;
    std::vector<std::string> deadline;
    std::string out;
  };
  const std::string killed = "error: no answer within 300 ms; helper killed\n";
  const Case cases[] = {
      {{"a plain parent", "", {}},
       {},
       "error: lookup failed: getnameinfo() failed: -3 (Temporary failure in "
       "name resolution)\n"},
      {{"a plain parent", "", {}}, {"300"}, killed},
      {{"a subreaper", "subreaper", {}}, {"300"}, killed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parent.name) +
                 (c.deadline.empty() ? ", its own deadline" : ", 300 ms"));
    std::vector<std::string> args = {helper_path(), "192.0.2.7"};
    args.insert(args.end(), c.deadline.begin(), c.deadline.end());
    const SpawnResult result = run_example(c.parent, args);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 1);
  }
}

// The helper's own limit for the configuration now laid, as the C library
// reads it with `res_options` in the environment: worked out in a child
// that has never read it before, so nothing cached stands in for it.
int64_t helper_limit_ms(const char* res_options) {
  int result[2];
  if (pipe(result) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    if (res_options != nullptr) {
      setenv("RES_OPTIONS", res_options, 1);
    } else {
      unsetenv("RES_OPTIONS");
    }
    int64_t limit = -1;
    if (res_init() == 0) {
      limit = lookup_monitor::longest_lookup_ms(_res.retrans, _res.retry,
                                                _res.nscount);
    }
    _exit(write(result[1], &limit, sizeof limit) == sizeof limit ? 0 : 1);
  }
  close(result[1]);
  int64_t limit = -1;
  if (child < 0 || read(result[0], &limit, sizeof limit) != sizeof limit) {
    limit = -1;
  }
  close(result[0]);
  if (child > 0) {
    waitpid(child, nullptr, 0);
  }
  return limit;
}

// The deadline the example prints is the helper's own limit and two
// seconds more, for configurations as the C library reads them: comments,
// tabs, lines it ignores, caps, values it takes as they are, and the
// options the example passes over those of the file.
TEST_F(ExampleParent, WorksOutTheHelpersLimitFromTheConfiguration) {
  struct Case {
    const char* name;
    const char* resolv_conf;
    const char* res_options;
  };
  const Case cases[] = {
      {"defaults, one nameserver", "nameserver 127.0.0.1\n", nullptr},
      {"defaults, two", "nameserver 127.0.0.1\nnameserver 127.0.0.2\n",
       nullptr},
      {"defaults, three",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver ::1\n", nullptr},
      {"four, of which the resolver keeps three",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver ::1\n"
       "nameserver 127.0.0.4\n",
       nullptr},
      {"no nameserver line", "options timeout:2\n", nullptr},
      {"file options", "nameserver 127.0.0.1\noptions timeout:2 attempts:3\n",
       nullptr},
      {"options on two lines, and use-vc and rotate",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:3\n"
       "options rotate attempts:4 use-vc\n",
       nullptr},
      {"RES_OPTIONS over the file's",
       "nameserver 127.0.0.1\noptions timeout:4 attempts:4\n",
       "timeout:1 attempts:1"},
      {"caps", "nameserver 127.0.0.1\nnameserver 127.0.0.2\n",
       "timeout:99 attempts:9"},
      {"caps, three nameservers",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n",
       "timeout:30 attempts:5"},
      {"zeros", "nameserver 127.0.0.1\n", "timeout:0 attempts:0"},
      {"negative and unreadable values",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\n",
       "\ttimeout:-3  attempts:x"},
      {"comments, tabs and lines that are no nameserver",
       "#nameserver 127.0.0.9\n;options timeout:9\nnameserver\t127.0.0.1\n"
       "nameservers 127.0.0.2\nnameserver\nnameserver bogus\n"
       "nameserver 127.0.0.3 trailing words\noptions\ttimeout:4\n",
       nullptr},
      {"short IPv4 forms and IPv6 scopes",
       "nameserver 127.1\nnameserver fe80::1%lo\nnameserver 1.2.3.4x\n",
       nullptr},
      {"CRLF line ends, which spoil an IPv4 address but not an IPv6 scope",
       "nameserver 127.0.0.1\r\nnameserver 127.0.0.2\r\n"
       "nameserver fe80::1%lo\r\noptions timeout:3\r\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::ResolvConf conf;
    ASSERT_EQ(conf.lay(c.resolv_conf), "");
    const int64_t limit = helper_limit_ms(c.res_options);
    ASSERT_GT(limit, 0);
    std::vector<std::string> args;
    if (c.res_options != nullptr) {
      args = {"--res-options", c.res_options};
    }
    args.push_back("--deadline");
    const SpawnResult result = run_example({"a plain parent", "", {}}, args);
    EXPECT_EQ(result.out, "deadline: " + std::to_string(limit + 2000) +
                              " ms (the helper's own " + std::to_string(limit) +
                              " ms and 2000 ms for its start)\n");
    EXPECT_EQ(result.status, 0);
  }
}

// The table of deadlines in docs/integrating.md gives, for each row's
// nameservers, timeout and attempts, the helper's own limit and two seconds
// more, as the helper works them out.
TEST(IntegratingDocument, DeadlineTableFollowsTheHelpersFormula) {
  std::ifstream document(INTEGRATING_DOCUMENT_PATH);
  ASSERT_TRUE(document.good());
  int rows = 0;
  for (std::string line; std::getline(document, line);) {
    // "| 1 | 5 (default) | 2 (default) | 16 s | 18 s |": the numbers of a
    // row, in order, are the table's five columns.
    std::string words = line;
    for (char& c : words) {
      c = c == '|' ? ' ' : c;
    }
    std::istringstream in(words);
    std::vector<int> numbers;
    for (std::string word; in >> word;) {
      char* end = nullptr;
      const long value = strtol(word.c_str(), &end, 10);
      if (end != word.c_str() && *end == '\0') {
        numbers.push_back(static_cast<int>(value));
      }
    }
    if (line.rfind("| ", 0) != 0 || numbers.size() != 5) {
      continue;
    }
    SCOPED_TRACE(line);
    const int64_t limit_ms =
        lookup_monitor::longest_lookup_ms(numbers[1], numbers[2], numbers[0]);
    EXPECT_EQ(int64_t{numbers[3]} * 1000, limit_ms);
    EXPECT_EQ(numbers[4], numbers[3] + 2);
    ++rows;
  }
  EXPECT_GE(rows, 9);
}

}  // namespace
