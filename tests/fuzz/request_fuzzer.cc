// Feeds arbitrary bytes to the real request reading and dispatch code as
// the helper's standard input.
//
// Inputs that reach a lookup must not reach the network: at start-up the
// fuzzer moves itself into a network namespace of its own that has no
// interface up, not even loopback, so every query fails at once.
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrevane.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWNET) != 0) {
    perror("request_fuzzer: unshare(CLONE_NEWNET) (run as root)");
    abort();
  }
  // Results go nowhere; their flushing is still exercised.
  if (freopen("/dev/null", "w", stdout) == nullptr) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* request = size == 0 ? fopen("/dev/null", "r")
                            : fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (request == nullptr) {
    abort();
  }
  FILE* const saved_stdin = stdin;
  stdin = request;
  const int status = finish_output(dispatch_request());
  stdin = saved_stdin;
  fclose(request);
  if (status < STATUS_OK || status > STATUS_OPERATION_FAILED) {
    abort();
  }
  return 0;
}
