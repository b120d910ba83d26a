// Runs a program the way a parent service runs the helper: request on a
// pipe to its standard input, standard output and error read from pipes,
// outcome from its exit status.
#ifndef OSTREVANE_TESTS_SPAWN_H_
#define OSTREVANE_TESTS_SPAWN_H_

#include <string>
#include <vector>

struct SpawnOptions {
  // Command-line arguments after argv[0].
  std::vector<std::string> args;
  // The child's environment; empty by default but for sanitizer settings.
  std::vector<std::string> environment;
  // Leaves the write end of standard input open until the child exits,
  // as a writer that never closes would.
  bool keep_stdin_open = false;
  // Starts the child with no standard output at all.
  bool close_stdout = false;
  // Sends standard output to this file instead of a pipe ("/dev/full").
  std::string stdout_path;
  // RLIMIT_NOFILE for the child, when not negative.
  int open_files_limit = -1;
  // RLIMIT_AS for the child, in MiB, when positive: memory runs out there.
  int address_space_mib = -1;
  // An open descriptor the child inherits at `inherited_fd_number`, as a
  // parent's log file or socket would be, when not negative.
  int inherited_fd = -1;
  int inherited_fd_number = -1;
  // The child's working directory, when not empty.
  std::string directory;
  // Lifts RLIMIT_CORE, so that a crash writes a core file where the
  // system's core pattern says.
  bool allow_core_file = false;
  // Starts the child with SIGCHLD ignored, as a service that ignores it
  // passes that on to what it runs.
  bool ignore_sigchld = false;
  // The child is killed when it has not ended by then, times
  // OSTREVANE_TEST_TIME_SCALE when that is set and `scale_timeout` holds.
  int timeout_ms = 10000;
  // False for a child that is meant to outlast the timeout: a slow machine
  // needs no longer to show that it has not ended.
  bool scale_timeout = true;
};

struct SpawnResult {
  // The exit status, or -1 when a signal ended the child.
  int status = -1;
  int signal = 0;
  // The signal that ended the child also wrote a core file.
  bool core_dumped = false;
  bool timed_out = false;
  // How much of the input the child took before it ended.
  size_t stdin_written = 0;
  std::string out;
  std::string err;
  // What the child and the children it waited for cost the system: page
  // faults, and context switches, voluntary or not.
  long page_faults = 0;
  long context_switches = 0;
};

// Runs `program` with `input` on its standard input. A failure of the
// harness itself is reported in `err` with status -1.
SpawnResult spawn_and_wait(const std::string& program, const std::string& input,
                           const SpawnOptions& options = {});

// The helper under test: OSTREVANE_HELPER when set, else the one just built.
const std::string& helper_path();

// Joins strings with a NUL after each, as a request stream.
std::string request(const std::vector<std::string>& strings);

#endif  // OSTREVANE_TESTS_SPAWN_H_
