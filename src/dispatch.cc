// The command table and the "version" command: one request in, one exit
// status out.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "ostrevane.h"

namespace {

struct Command {
  std::string_view name;
  int (*handler)();
};

// True when `text` is exactly `name`, byte for byte. Compared here rather
// than with strcmp(): each C library function the helper imports is one more
// symbol the dynamic linker must bind at every start, and start-up is most
// of what a request costs.
bool is_named(const char* text, std::string_view name) {
  for (const char c : name) {
    if (*text++ != c) {
      return false;
    }
  }
  return *text == '\0';
}

// Scanned in order; a name matches only byte for byte and whole.
constexpr Command COMMANDS[] = {
    {"version", report_version},
    {"resolve-address", reverse_lookup_address},
};

}  // namespace

int report_version() {
  if (!at_end_of_request()) {
    return STATUS_BAD_ARGUMENTS;
  }
  // The protocol version, not the release: parents compare it to "1".
  write_result("1");
  return STATUS_OK;
}

int dispatch_request() {
  const RequestString name = next_request_string();
  if (!name) {
    return STATUS_BAD_COMMAND;
  }
  for (const Command& command : COMMANDS) {
    if (is_named(name.get(), command.name)) {
      return command.handler();
    }
  }
  // Whatever follows an unknown name is left unread: the parent may not
  // have closed its end, and there is nothing to wait for.
  return STATUS_BAD_COMMAND;
}

// Out of line so that the compiler cannot turn the one-byte version into
// fputc(): the helper then imports one function less for the dynamic linker
// to bind at every start.
__attribute__((noinline)) void write_result(const char* text) {
  fputs(text, stdout);
}

int finish_output(int status) {
  if (fflush(stdout) != 0) {
    return report_failed_call("fflush", errno);
  }
  return status;
}

int report_failed_call(const char* call, int error_number) {
  char text[1024];
  fprintf(stderr, "%s() failed: %d (%s)\n", call, error_number,
          system_error_text(error_number, text, sizeof text));
  return STATUS_OPERATION_FAILED;
}

const char* system_error_text(int error_number, char* buffer,
                              size_t buffer_length) {
  const int saved_errno = errno;
  // The GNU strerror_r() returns the text, which may or may not be in buffer.
  const char* text = strerror_r(error_number, buffer, buffer_length);
  errno = saved_errno;
  return text;
}
