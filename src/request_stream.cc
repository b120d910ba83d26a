// The request stream: standard input cut into strings at each NUL byte.
// Nothing else in the program reads standard input.
#include <stdio.h>
#include <sys/types.h>

#include "ostrevane.h"

RequestString next_request_string() {
  char* buffer = nullptr;
  size_t capacity = 0;
  // getdelim() stores the NUL delimiter too, so the C string seen through the
  // buffer ends exactly where the request string ends. Bytes that reach end
  // of stream without a delimiter still form a whole string.
  const ssize_t length = getdelim(&buffer, &capacity, '\0', stdin);
  if (length < 0) {
    // It may leave a buffer behind even when it reads nothing.
    free(buffer);
    return RequestString();
  }
  return RequestString(buffer);
}

bool at_end_of_request() {
  // Only the presence of a surplus string matters, so it is skipped byte by
  // byte rather than read into memory: a string too large for memory is
  // still a surplus string, never taken for the end of the request.
  int c = getc_unlocked(stdin);
  if (c == EOF) {
    return ferror_unlocked(stdin) == 0;
  }
  while (c != EOF && c != '\0') {
    c = getc_unlocked(stdin);
  }
  return false;
}
