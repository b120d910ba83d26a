/*
 * Runs a program in a forked child with its standard streams on pipes, feeds it input while
 * draining both outputs in one poll loop, then reaps it and reports how it ended. exec_child does
 * the child's half up to execve, spawn_and_wait the parent's. A descriptor of -1 marks a finished
 * stream, and the loop, poll and close_fd all go by it.
 */
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// OSTREVANE_TEST_TIME_SCALE stretches every deadline, for machines that
// run the helper many times slower than a real one (an emulated one).
long long time_scale() {
  // Read once, on the first call. Unset, zero, negative or non-numeric values give 1; 20 turns a
  // timeout of 10000 ms into 200000 ms.
  static const long long scale = [] {
    const char* value = getenv("OSTREVANE_TEST_TIME_SCALE");
    const long long parsed = value != nullptr ? atoll(value) : 1;
    return parsed > 0 ? parsed : 1;
  }();
  return scale;
}

void close_fd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Ends in the new program or in _exit, which keeps the child from running the parent's exit
// handlers or flushing its copied stdio buffers. The dup2 copies of the pipe ends lack
// close-on-exec, so they outlive execve while the originals close.
[[noreturn]] void exec_child(const std::string& program,
                             const SpawnOptions& options, int in, int out,
                             int err) {
  dup2(in, STDIN_FILENO);
  if (options.close_stdout) {
    close(STDOUT_FILENO);
  } else if (!options.stdout_path.empty()) {
    const int fd = open(options.stdout_path.c_str(), O_WRONLY);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      _exit(126);
    }
  } else {
    dup2(out, STDOUT_FILENO);
  }
  dup2(err, STDERR_FILENO);
  if (options.inherited_fd >= 0 &&
      dup2(options.inherited_fd, options.inherited_fd_number) < 0) {
    _exit(126);
  }
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
    _exit(126);
  }
  if (options.allow_core_file) {
    const rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
  }
  // The harness ignores SIGPIPE for itself; a parent service's child starts
  // with the default disposition.
  signal(SIGPIPE, SIG_DFL);
  if (options.ignore_sigchld) {
    signal(SIGCHLD, SIG_IGN);
  }
  // Set after the open and dup2 calls above, which a low limit could make fail; descriptors
  // already open stay usable.
  if (options.open_files_limit >= 0) {
    const rlim_t limit = static_cast<rlim_t>(options.open_files_limit);
    const rlimit files{limit, limit};
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (options.address_space_mib > 0) {
    const rlim_t limit = static_cast<rlim_t>(options.address_space_mib) << 20;
    const rlimit memory{limit, limit};
    setrlimit(RLIMIT_AS, &memory);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : options.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : options.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  // Sanitizer settings reach a sanitized helper; nothing else does.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "ASAN_", 5) == 0 || strncmp(*entry, "UBSAN_", 6) == 0 ||
        strncmp(*entry, "LSAN_", 5) == 0) {
      envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

}  // namespace

SpawnResult spawn_and_wait(const std::string& program, const std::string& input,
                           const SpawnOptions& options) {
  SpawnResult result;
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Without close-on-exec the child would keep its own copy of in[1] and never see its standard
  // input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    result.err = std::string("pipe2: ") + strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.err = std::string("fork: ") + strerror(errno);
    return result;
  }
  if (pid == 0) {
    exec_child(program, options, in[0], out[1], err[1]);
  }
  // A copy of out[1] or err[1] left open here would hold back end of file and keep the loop
  // running to the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // POLLOUT promises only some room: a blocking write of a large input could stall while the child
  // waits for its output to be drained.
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  size_t written = 0;
  if (input.empty() && !options.keep_stdin_open) {
    close_fd(in[1]);
  }
  const long long scale = options.scale_timeout ? time_scale() : 1;
  const long long deadline = now_ms() + options.timeout_ms * scale;
  while (out[0] >= 0 || err[0] >= 0) {
    const long long left = deadline - now_ms();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores negative descriptors and leaves their revents 0, which drops closed streams,
    // and standard input once all is written.
    pollfd fds[3] = {{out[0], POLLIN, 0},
                     {err[0], POLLIN, 0},
                     {written < input.size() ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, so any event leads to a read, whose 0 closes the
      // stream.
      if (fds[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err)
            .append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(i == 0 ? out[0] : err[0]);
      }
    }
    if (fds[2].revents != 0) {
      const ssize_t n =
          write(in[1], input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      // EPIPE: the child stopped reading, which it is entitled to do.
      if ((n < 0 && errno != EAGAIN) || written == input.size()) {
        // A failed write closes the pipe even with keep_stdin_open, or poll would report the error
        // again at once, round after round.
        if (n < 0 || !options.keep_stdin_open) {
          close_fd(in[1]);
        } else {
          written = input.size();
        }
      }
    }
  }
  close_fd(in[1]);
  close_fd(out[0]);
  close_fd(err[0]);
  // Counts bytes the pipe accepted; the child may have left some unread.
  result.stdin_written = written;
  int wait_status = 0;
  rusage usage{};
  // Retried after a signal, since wait_status would still be 0 and read as exit status 0.
  while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.page_faults = usage.ru_minflt + usage.ru_majflt;
  result.context_switches = usage.ru_nvcsw + usage.ru_nivcsw;
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
    result.core_dumped = WCOREDUMP(wait_status);
  }
  return result;
}

const std::string& helper_path() {
  static const std::string path = [] {
    const char* value = getenv("OSTREVANE_HELPER");
    return std::string(
        value != nullptr && *value != '\0' ? value : OSTREVANE_HELPER_PATH);
  }();
  return path;
}

// The NUL ends each string rather than separating them: "a" and "bc" give five bytes. No strings
// give an empty stream.
std::string request(const std::vector<std::string>& strings) {
  std::string stream;
  for (const std::string& s : strings) {
    stream += s;
    stream += '\0';
  }
  return stream;
}
