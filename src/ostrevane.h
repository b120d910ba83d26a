// Shared by the entry point and the commands: the exit statuses, the
// request-stream operations and the command handlers.
#ifndef OSTREVANE_H_
#define OSTREVANE_H_

#include <stddef.h>
#include <stdlib.h>

// Exit statuses. Every request ends in exactly one of them.
constexpr int STATUS_OK = 0;
// No command name could be read, or it is not a known command.
constexpr int STATUS_BAD_COMMAND = 1;
// An argument is missing, surplus or not acceptable.
constexpr int STATUS_BAD_ARGUMENTS = 2;
// The arguments were good; the operation was attempted and failed.
constexpr int STATUS_OPERATION_FAILED = 3;

// One request string: a heap buffer, NUL-terminated, owned by whoever read it
// and released with free() when that owner goes out of scope. An empty
// RequestString means there was no string to read.
struct RequestString {
  RequestString() = default;
  explicit RequestString(char* text) : text_(text) {}
  RequestString(RequestString&& other) noexcept : text_(other.text_) {
    other.text_ = nullptr;
  }
  RequestString& operator=(RequestString&&) = delete;
  RequestString(const RequestString&) = delete;
  RequestString& operator=(const RequestString&) = delete;
  ~RequestString() { free(text_); }

  explicit operator bool() const { return text_ != nullptr; }
  const char* get() const { return text_; }

 private:
  char* text_ = nullptr;
};

// Reads standard input up to and including the next NUL byte, or to end of
// stream. Returns the string (possibly empty), or none at end of stream, on a
// read error before any byte, or when memory runs out.
RequestString next_request_string();

// Returns true when the request holds no further string: standard input
// is at a clean end of stream. Consumes at most one surplus string and
// discards it unread, whatever its size; a read error is no end.
bool at_end_of_request();

// Reads the command name, runs the command it names and returns the exit
// status. Nothing further is read when the name is missing or unknown.
int dispatch_request();

// Writes the result to standard output: its bytes and nothing else, as
// printf("%s") would.
void write_result(const char* text);

// Flushes standard output. Returns `status` when everything written has been
// delivered; otherwise reports the failed flush on standard error and returns
// STATUS_OPERATION_FAILED, so that a lost result never looks like success.
int finish_output(int status);

// Writes "CALL() failed: ERRNO (TEXT)" to standard error for a library call
// that failed with `error_number`, and returns STATUS_OPERATION_FAILED.
int report_failed_call(const char* call, int error_number);

// Command handlers: each reads its own arguments and returns an exit status.
int report_version();
int reverse_lookup_address();

// True when `name` is a host name as the C library accepts one in a PTR
// answer: dot-separated labels of 1 to 63 letters, digits, hyphens and
// underscores, none starting with a hyphen, 253 bytes at most in all. The
// root name, an empty name and a trailing dot are not.
bool is_host_name(const char* name);

// Returns the text for a system error number: either inside `buffer` or a
// constant of the C library. Leaves errno exactly as it found it.
const char* system_error_text(int error_number, char* buffer,
                              size_t buffer_length);

#endif  // OSTREVANE_H_
