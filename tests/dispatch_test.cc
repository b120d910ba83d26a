// The helper as a parent service sees it: request in, output, diagnostic
// and exit status out. No case here can start a lookup.
#include <string>

#include <gtest/gtest.h>

#include "ostrevane.h"
#include "outcome.h"
#include "spawn.h"

namespace {

// Rows are filled in by position, and out and err are both strings, so swapping those two fields
// would still compile and quietly exchange the expected output with the expected diagnostic.
struct Case {
  const char* name;
  std::string input;
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> args;
};

TEST(Dispatch, AnswersEveryRequestWithItsStatus) {
  // Built from a count and a character because a string made from the literal "\0" would stop at
  // the NUL and be empty.
  const std::string nul(1, '\0');
  // A NUL ends each string of a request, and end of input ends the last one too. So "version" with
  // or without its NUL is one string and succeeds, while "version", NUL, NUL carries a second,
  // empty string and is refused as surplus. Names must match exactly, including case and
  // whitespace. The last two rows show that command-line words neither supply a command nor alter
  // the one on standard input.
  const Case cases[] = {
      {"empty input", "", STATUS_BAD_COMMAND, "", "", {}},
      {"version", "version" + nul, STATUS_OK, "1", "", {}},
      {"version without terminator", "version", STATUS_OK, "1", "", {}},
      {"upper case", "VERSION" + nul, STATUS_BAD_COMMAND, "", "", {}},
      {"one letter upper case",
       "Version" + nul,
       STATUS_BAD_COMMAND,
       "",
       "",
       {}},
      {"prefix", "vers" + nul, STATUS_BAD_COMMAND, "", "", {}},
      {"longer name", "versions" + nul, STATUS_BAD_COMMAND, "", "", {}},
      {"trailing space", "version " + nul, STATUS_BAD_COMMAND, "", "", {}},
      {"trailing newline", "version\n" + nul, STATUS_BAD_COMMAND, "", "", {}},
      {"empty command name",
       nul + "version" + nul,
       STATUS_BAD_COMMAND,
       "",
       "",
       {}},
      {"unknown command",
       "reboot" + nul + "now" + nul,
       STATUS_BAD_COMMAND,
       "",
       "",
       {}},
      {"surplus empty string",
       "version" + nul + nul,
       STATUS_BAD_ARGUMENTS,
       "",
       "",
       {}},
      {"surplus string",
       "version" + nul + "x" + nul,
       STATUS_BAD_ARGUMENTS,
       "",
       "",
       {}},
      {"surplus without terminator",
       "version" + nul + "x",
       STATUS_BAD_ARGUMENTS,
       "",
       "",
       {}},
      {"resolve-address without its argument",
       "resolve-address" + nul,
       STATUS_BAD_ARGUMENTS,
       "",
       "",
       {}},
      {"command line names a command, input is empty",
       "",
       STATUS_BAD_COMMAND,
       "",
       "",
       {"version"}},
      {"command line asks for help",
       "version" + nul,
       STATUS_OK,
       "1",
       "",
       {"--help", "resolve-address", "192.0.2.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.args = c.args;
    expect_outcome(c, spawn_and_wait(helper_path(), c.input, options));
  }
}

// With standard input held open the helper sees no end of stream, so it has to refuse on the
// command name alone. Each input therefore has a NUL right after the name; the last row follows it
// with 1,048,576 bytes that are never terminated.
TEST(Dispatch, RefusesAnUnknownCommandWithoutWaitingForEndOfStream) {
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"unknown command, more to come",
       "reboot" + nul + "now" + nul,
       STATUS_BAD_COMMAND,
       "",
       "",
       {}},
      {"empty command name, more to come",
       nul + "version" + nul,
       STATUS_BAD_COMMAND,
       "",
       "",
       {}},
      {"unknown command, a large argument behind it",
       "reboot" + nul + std::string(1 << 20, 'x'),
       STATUS_BAD_COMMAND,
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.keep_stdin_open = true;
    // Bounds the run, since a helper that waited for end of stream here would otherwise never
    // finish.
    options.timeout_ms = 5000;
    expect_outcome(c, spawn_and_wait(helper_path(), c.input, options));
  }
}

TEST(Dispatch, ReportsAResultThatCouldNotBeWritten) {
  const std::string version = std::string("version") + '\0';
  // There is no expected output field because standard output is closed or diverted in each row,
  // so the loop compares the result's members itself.
  struct OutputCase {
    const char* name;
    bool close_stdout;
    const char* stdout_path;
    std::string input;
    int status;
    std::string err;
  };
  // The diagnostics are matched in full, error number and system text included. Writes to
  // /dev/full fail with error 28, which buffered output meets only when flushed.
  const OutputCase cases[] = {
      {"standard output closed", true, "", version, STATUS_OPERATION_FAILED,
       "fflush() failed: 9 (Bad file descriptor)\n"},
      {"standard output on a full disk", false, "/dev/full", version,
       STATUS_OPERATION_FAILED,
       "fflush() failed: 28 (No space left on device)\n"},
      // Nothing to deliver, so nothing was lost.
      {"unknown command, output closed", true, "", "reboot", STATUS_BAD_COMMAND,
       ""},
      {"surplus string, full disk", false, "/dev/full", version + "x",
       STATUS_BAD_ARGUMENTS, ""},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.close_stdout = c.close_stdout;
    options.stdout_path = c.stdout_path;
    const SpawnResult r = spawn_and_wait(helper_path(), c.input, options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// Discarding a surplus string needs no memory, so one larger than the
// memory the helper may use is a surplus string like any other.
TEST(Dispatch, RefusesASurplusStringTooLargeForMemory) {
#ifdef OSTREVANE_SANITIZED_HELPER
  GTEST_SKIP()
      << "AddressSanitizer cannot start under a limit on address space";
#endif
  SpawnOptions options;
  // Half the size of the surplus string below, so a helper that tried to hold the string whole
  // would run out.
  options.address_space_mib = 32;
  options.timeout_ms = 30000;
  const std::string input =
      request({"version"}) + std::string(64u << 20, 'x') + '\0';
  const SpawnResult r = spawn_and_wait(helper_path(), input, options);
  expect_outcome(Case{"", "", STATUS_BAD_ARGUMENTS, "", "", {}}, r);
  // The refusal comes only after the helper has taken in the whole surplus, 67,108,864 bytes plus
  // its NUL, unlike an unknown command, which is refused early.
  EXPECT_EQ(r.stdin_written, input.size());
}

}  // namespace
