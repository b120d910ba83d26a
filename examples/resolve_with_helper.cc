// How a service calls ostrevane: start it with three pipes, the resolver
// options the service chooses and nothing else of the service's, write the
// request, close the pipe, collect the output and the diagnostic until the
// helper ends or the deadline passes, and turn its exit status into an
// outcome. One C++17 file for Linux 5.4 or later (pidfds); it uses
// std::string, so it links the C++ standard library as well as the C
// library. Copy it into a service and keep the parts a service needs.
//
//   resolve-with-helper [--res-options OPTIONS] HELPER ADDRESS [DEADLINE_MS]
//   resolve-with-helper [--res-options OPTIONS] --deadline
//
// Prints the host name, or why there is none, and exits 0 only for a name.
// OPTIONS reach the helper as RES_OPTIONS. The deadline is the helper's own
// limit for the resolver configuration it will read, plus HELPER_START_MS;
// DEADLINE_MS replaces it, and --deadline prints it. Built on its own:
//
//   c++ -std=c++17 -O2 -o resolve-with-helper resolve_with_helper.cc
//
// The name is whatever the owner of the reverse zone put there. Before a
// service lets it decide anything, it looks the name up forward and accepts
// it only when that gives the same address back.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// What the parent allows beyond the helper's own limit, which starts only
// once the helper has read the request and confined itself (a sandbox that
// refuses a step costs it another process), and ends before it reports.
constexpr int64_t HELPER_START_MS = 2000;
// How long a helper killed with SIGKILL may take to be gone.
constexpr int REAP_AFTER_KILL_MS = 1000;
// More than a host name (253 bytes) or a diagnostic line ever takes.
constexpr size_t MOST_OUTPUT = 4096;

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * int64_t{1000} + t.tv_nsec / 1000000;
}

// poll()'s timeout for what is left until `deadline`, rounded up.
int poll_timeout(int64_t deadline) {
  const int64_t left = deadline - now_ms();
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The deadline.
//
// The helper ends every lookup within a limit it works out from its
// resolver configuration: /etc/resolv.conf, then RES_OPTIONS from the
// environment we give it. We read the same file and the options we pass, as
// the C library reads them, rather than call res_init() here: that would
// apply the service's own RES_OPTIONS, not the helper's, and reset the
// resolver state of the service's thread.

struct ResolverSettings {
  int retrans = RES_TIMEOUT;  // timeout:, 5 seconds
  int retry = RES_DFLRETRY;   // attempts:, 2
  int nscount = 0;            // nameserver lines the resolver accepts
};

// "timeout:N" and "attempts:N" among `options` (an options line or
// RES_OPTIONS), as the C library takes them: atoi(), capped at 30 and 5,
// and below that used as they are, 0 and negative values too.
void apply_options(const char* options, ResolverSettings* settings) {
  for (const char* p = options; *p != '\0';) {
    while (*p == ' ' || *p == '\t') {
      ++p;
    }
    if (strncmp(p, "timeout:", 8) == 0) {
      const int value = static_cast<int>(strtol(p + 8, nullptr, 10));
      settings->retrans = value < RES_MAXRETRANS ? value : RES_MAXRETRANS;
    } else if (strncmp(p, "attempts:", 9) == 0) {
      const int value = static_cast<int>(strtol(p + 9, nullptr, 10));
      settings->retry = value < RES_MAXRETRY ? value : RES_MAXRETRY;
    }
    while (*p != '\0' && *p != ' ' && *p != '\t') {
      ++p;
    }
  }
}

// `line` starts with `keyword` and a space or a tab.
bool has_keyword(const char* line, const char* keyword) {
  const size_t length = strlen(keyword);
  return strncmp(line, keyword, length) == 0 &&
         (line[length] == ' ' || line[length] == '\t');
}

// The rest of a nameserver line holds an address the resolver uses: its
// first word, an IPv4 address with nothing after it, or an IPv6 address
// with or without a %scope.
bool names_a_nameserver(char* rest) {
  while (*rest == ' ' || *rest == '\t') {
    ++rest;
  }
  rest[strcspn(rest, " \t\n")] = '\0';
  in_addr v4{};
  if (*rest != '\0' && rest[strcspn(rest, "\r\v\f")] == '\0' &&
      inet_aton(rest, &v4) != 0) {
    return true;
  }
  rest[strcspn(rest, "%")] = '\0';
  in6_addr v6{};
  return *rest != '\0' && inet_pton(AF_INET6, rest, &v6) == 1;
}

// The settings the helper will have: resolv.conf, then `res_options`.
ResolverSettings read_resolver_settings(const char* res_options) {
  ResolverSettings settings;
  FILE* file = fopen("/etc/resolv.conf", "re");
  if (file != nullptr) {
    char* line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, file) > 0) {
      if (has_keyword(line, "nameserver")) {
        settings.nscount += names_a_nameserver(line + 10) ? 1 : 0;
      } else if (has_keyword(line, "options")) {
        apply_options(line + 7, &settings);
      }
    }
    free(line);
    fclose(file);
  }
  // Without a nameserver line the resolver asks 127.0.0.1.
  if (settings.nscount == 0) {
    settings.nscount = 1;
  }
  if (res_options != nullptr) {
    apply_options(res_options, &settings);
  }
  return settings;
}

// The helper's own limit, as it computes it: the resolver's waits over UDP
// (`retrans` seconds for the first nameserver, `(retrans << i) / nscount`
// for the one at place i, at least a second each, `retry` rounds), one more
// `retrans` (at least a second) per nameserver for TCP, and a second for
// starting the lookup's process.
int64_t helper_limit_ms(const ResolverSettings& settings) {
  const int64_t servers = settings.nscount < MAXNS ? settings.nscount : MAXNS;
  int64_t round_seconds = 0;
  for (int64_t place = 0; place < servers; ++place) {
    int64_t wait = settings.retrans * (int64_t{1} << place);
    if (place > 0) {
      wait /= servers;
    }
    round_seconds += wait > 0 ? wait : 1;
  }
  const int64_t rounds = settings.retry > 0 ? settings.retry : 0;
  const int64_t tcp_seconds =
      servers * (settings.retrans > 0 ? settings.retrans : 1);
  return (round_seconds * rounds + tcp_seconds) * 1000 + 1000;
}

// Descriptors.

// An open descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are both above 2: a service started with
// standard input closed gets 0 from pipe2(), and dup2(0, 0) in the child
// would keep close-on-exec, and the helper would start without it.
bool make_pipe(Descriptor* read_end, Descriptor* write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  read_end->reset(ends[0]);
  write_end->reset(ends[1]);
  for (Descriptor* end : {read_end, write_end}) {
    if (end->get() <= STDERR_FILENO) {
      const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) {
        return false;
      }
      end->reset(moved);
    }
  }
  return true;
}

// Starting the helper.

// What the child needs until execve(). It shares our memory until then.
struct ChildSetup {
  char* const* argv;
  char* const* envp;
  int in;
  int out;
  int err;
  int exec_error;
};

// Runs in the child, on a stack of its own, while the calling thread waits
// for execve(): async-signal-safe calls only.
int exec_helper(void* data) {
  ChildSetup* setup = static_cast<ChildSetup*>(data);
  // The service's handlers must not run here, on its memory; and the
  // helper starts with every signal as the kernel defines it. An ignored
  // SIGPIPE would turn its failed write into an error it must report, an
  // ignored SIGCHLD would take its own children's statuses. SIGKILL, SIGSTOP
  // and the C library's own signals refuse the change, harmlessly.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(setup->in, STDIN_FILENO) < 0 ||
      dup2(setup->out, STDOUT_FILENO) < 0 ||
      dup2(setup->err, STDERR_FILENO) < 0) {
    setup->exec_error = errno;
    _exit(127);
  }
  // Nothing else of the service's: a descriptor it forgot to make
  // close-on-exec would stay open in the helper until it confines itself.
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    rlimit files{};
    const rlim_t most = getrlimit(RLIMIT_NOFILE, &files) == 0 &&
                                files.rlim_cur < (rlim_t{1} << 20)
                            ? files.rlim_cur
                            : rlim_t{1} << 20;
    for (rlim_t fd = STDERR_FILENO + 1; fd < most; ++fd) {
      close(static_cast<int>(fd));
    }
  }
  execve(setup->argv[0], setup->argv, setup->envp);
  setup->exec_error = errno;
  _exit(127);
}

// Where this process ignores SIGCHLD, or asked for SA_NOCLDWAIT, the
// kernel discards each child's exit status as the child ends: no wait can
// tell how the helper ended. Looking changes nothing.
bool exit_statuses_discarded() {
  struct sigaction current = {};
  return sigaction(SIGCHLD, nullptr, &current) == 0 &&
         (current.sa_handler == SIG_IGN ||
          (current.sa_flags & SA_NOCLDWAIT) != 0);
}

// Starts `path` with `in`, `out` and `err` as its standard streams and
// `envp` as its whole environment. Returns a pidfd for it, or -1 with errno
// set; nothing is left running then.
//
// The pidfd comes with the process (CLONE_PIDFD), so it names the helper
// even if the helper has already ended and something else in the service
// has taken its status, when pidfd_open() after posix_spawn() could find
// its pid gone or given to another process. CLONE_VM and CLONE_VFORK, as
// posix_spawn() does: no copy of the service's memory, and we resume once
// the helper runs or has failed to. Its exit signal is SIGCHLD, as for
// any child: execve() would make it so anyway.
int start_helper(char* const* argv, char* const* envp, int in, int out,
                 int err) {
  constexpr size_t STACK_SIZE = size_t{64} << 10;
  void* const stack = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    return -1;
  }
  ChildSetup setup{argv, envp, in, out, err, 0};
  // No handler of ours may run in the child before it resets them.
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  int pidfd = -1;
  const pid_t pid =
      clone(exec_helper, static_cast<char*>(stack) + STACK_SIZE,
            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup, &pidfd);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  munmap(stack, STACK_SIZE);
  if (pid < 0) {
    errno = clone_error;
    return -1;
  }
  if (setup.exec_error == 0 && pidfd >= 0) {
    return pidfd;
  }
  // It has ended, or runs on a kernel without pidfds: end and collect it.
  if (pidfd < 0) {
    kill(pid, SIGKILL);
  }
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  errno = setup.exec_error != 0 ? setup.exec_error : ENOSYS;
  return -1;
}

// The request.

// Writes the request to the helper's standard input. It fits in the pipe,
// which is empty, so the write never blocks. A helper that ended without
// reading it makes the write fail with EPIPE and raise SIGPIPE, which we
// hold back in this thread alone and take off again: the service's own
// disposition of SIGPIPE, whatever it is, stays as it is. Returns 0 or the
// errno; the helper's status says why it did not read.
int write_request(int fd, const std::string& request) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  ssize_t written;
  while ((written = write(fd, request.data(), request.size())) < 0 &&
         errno == EINTR) {
  }
  const int write_error = written < 0 ? errno : 0;
  if (write_error == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 &&
           errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return write_error;
}

// Collecting the outcome.

struct Collected {
  std::string out;
  std::string err;
};

// Reads what `fd` holds now into `text`. Returns false at end of file, on
// an error, or when the helper wrote more than any answer takes.
bool read_some(int fd, std::string* text, bool* too_long) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
      if (text->size() > MOST_OUTPUT) {
        *too_long = true;
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

// Reads standard output and error until the helper has ended, however
// long any other holder keeps the pipes open. Returns 0 when it has ended,
// ETIMEDOUT at `deadline`, EMSGSIZE when it wrote too much, or the errno of
// a failed poll() or read().
int collect(int pidfd, int out, int err, int64_t deadline, Collected* result) {
  bool too_long = false;
  pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {pidfd, POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 3, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return errno;
    }
    if (ready == 0) {
      return ETIMEDOUT;
    }
    const bool ended = fds[2].revents != 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents != 0 || ended)) {
        errno = 0;
        if (!read_some(fds[i].fd, i == 0 ? &result->out : &result->err,
                       &too_long)) {
          if (too_long) {
            return EMSGSIZE;
          }
          if (errno != 0) {
            return errno;
          }
          fds[i].fd = -1;  // end of file
        }
      }
    }
    if (ended) {
      return 0;
    }
  }
}

// Waits up to `bound_ms` for the helper to end and takes its status.
// Returns 0, ETIMEDOUT, or waitid()'s errno: ECHILD when something else in
// the service has taken the status first, and the outcome is unknown.
int reap(int pidfd, int bound_ms, siginfo_t* info) {
  const int64_t deadline = now_ms() + bound_ms;
  for (;;) {
    pollfd exited = {pidfd, POLLIN, 0};
    const int ready = poll(&exited, 1, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) {
      return errno;
    }
    if (ready == 0) {
      return ETIMEDOUT;
    }
    *info = siginfo_t{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), info, WEXITED | WNOHANG) !=
        0) {
      if (errno != EINTR) {
        return errno;
      }
    } else if (info->si_pid != 0) {
      return 0;
    }
  }
}

// The helper checks the name; a parent that reads it from another process
// checks it again before it prints or stores it: letters, digits, '-' and
// '_' in labels of 1 to 63, dots between them, 253 bytes at most.
bool is_host_name(const std::string& name) {
  size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if ((!letter && !digit && c != '_' && c != '-') || ++label > 63) {
      return false;
    }
  }
  return label > 0 && name.size() <= 253;
}

// Prints what the exit status says, and returns the example's own status.
int report_exit(int status, const Collected& result) {
  switch (status) {
    case 0:
      if (!is_host_name(result.out)) {
        printf("error: the helper's answer is not a host name\n");
        return 1;
      }
      printf("name: %s\n", result.out.c_str());
      return 0;
    case 1:
      printf("error: the helper does not know the command\n");
      return 1;
    case 2:
      printf("error: not an IPv4 or IPv6 address\n");
      return 1;
    case 3: {
      // The diagnostic is one line; only that goes on.
      const std::string line = result.err.substr(0, result.err.find('\n'));
      printf("error: lookup failed: %s\n", line.c_str());
      return 1;
    }
    default:
      printf("error: the helper exited with status %d\n", status);
      return 1;
  }
}

// Reads DEADLINE_MS: a whole number of milliseconds above 0.
bool parse_deadline(const char* text, int64_t* deadline_ms) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) {
    return false;
  }
  *deadline_ms = value;
  return true;
}

int usage(const char* name) {
  fprintf(stderr,
          "usage: %s [--res-options OPTIONS] HELPER ADDRESS [DEADLINE_MS]\n"
          "       %s [--res-options OPTIONS] --deadline\n",
          name, name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* res_options = nullptr;
  if (argc > 2 && strcmp(argv[1], "--res-options") == 0) {
    res_options = argv[2];
    first = 3;
  }
  const int64_t limit_ms = helper_limit_ms(read_resolver_settings(res_options));
  int64_t deadline_ms = limit_ms + HELPER_START_MS;
  if (argc - first == 1 && strcmp(argv[first], "--deadline") == 0) {
    printf(
        "deadline: %lld ms (the helper's own %lld ms and %lld ms for its "
        "start)\n",
        static_cast<long long>(deadline_ms), static_cast<long long>(limit_ms),
        static_cast<long long>(HELPER_START_MS));
    return 0;
  }
  if (argc - first < 2 || argc - first > 3 ||
      (argc - first == 3 && !parse_deadline(argv[first + 2], &deadline_ms))) {
    return usage(argv[0]);
  }
  const char* const helper = argv[first];

  // Command name and argument, each ended by a NUL byte; small enough for
  // one write() into an empty pipe.
  std::string request = "resolve-address";
  request += '\0';
  request += argv[first + 1];
  request += '\0';
  if (request.size() > PIPE_BUF) {
    printf("error: not an IPv4 or IPv6 address\n");
    return 1;
  }
  // The helper's whole environment. The service's own may hold the
  // loader's variables (LD_PRELOAD, LD_LIBRARY_PATH, GLIBC_TUNABLES) or
  // secrets; the helper needs none of it.
  std::string res_options_entry;
  char* envp[2] = {nullptr, nullptr};
  if (res_options != nullptr) {
    res_options_entry = std::string("RES_OPTIONS=") + res_options;
    envp[0] = &res_options_entry[0];
  }
  char* helper_argv[] = {const_cast<char*>(helper), nullptr};

  if (exit_statuses_discarded()) {
    printf(
        "error: outcome unknown: SIGCHLD is ignored here, and the kernel "
        "discards the helper's exit status\n");
    return 1;
  }
  Descriptor in_read;
  Descriptor in_write;
  Descriptor out_read;
  Descriptor out_write;
  Descriptor err_read;
  Descriptor err_write;
  if (!make_pipe(&in_read, &in_write) || !make_pipe(&out_read, &out_write) ||
      !make_pipe(&err_read, &err_write) ||
      fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0 ||
      fcntl(err_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    printf("error: cannot make pipes: %s\n", strerror(errno));
    return 1;
  }
  const int64_t started = now_ms();
  const Descriptor pidfd(start_helper(helper_argv, envp, in_read.get(),
                                      out_write.get(), err_write.get()));
  if (pidfd.get() < 0) {
    printf("error: cannot run %s: %s\n", helper, strerror(errno));
    return 1;
  }
  // Our copies of the helper's ends: with them closed, the helper's exit
  // is the end of its output, and its reading the end of the request.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  write_request(in_write.get(), request);
  in_write.reset();

  Collected result;
  const int collected = collect(pidfd.get(), out_read.get(), err_read.get(),
                                started + deadline_ms, &result);
  siginfo_t info{};
  if (collected != 0) {
    // By the pidfd, which cannot name another process that took its pid.
    // (Debian 12's <sys/pidfd.h> cannot be used from C++.)
    syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0U);
    const int reaped = reap(pidfd.get(), REAP_AFTER_KILL_MS, &info);
    if (collected == ETIMEDOUT) {
      printf("error: no answer within %lld ms; helper killed\n",
             static_cast<long long>(deadline_ms));
    } else if (collected == EMSGSIZE) {
      printf("error: the helper wrote more than any answer; helper killed\n");
    } else {
      printf("error: cannot read from the helper: %s; helper killed\n",
             strerror(collected));
    }
    // ECHILD: another waiter reaped it, so it is gone too. One that is not
    // gone yet stays a zombie for a service's event loop to reap later.
    if (reaped == ETIMEDOUT) {
      printf("error: the helper is not gone %d ms after SIGKILL\n",
             REAP_AFTER_KILL_MS);
    }
    return 1;
  }
  // It has ended: its status is there to take at once.
  const int reaped = reap(pidfd.get(), REAP_AFTER_KILL_MS, &info);
  if (reaped == ECHILD) {
    printf(
        "error: outcome unknown: another waiter in this process took the "
        "helper's exit status\n");
    return 1;
  }
  if (reaped != 0) {
    printf("error: outcome unknown: %s\n", strerror(reaped));
    return 1;
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    printf("error: the helper was ended by signal %d (%s)\n", info.si_status,
           strsignal(info.si_status));
    return 1;
  }
  return report_exit(info.si_status, result);
}
