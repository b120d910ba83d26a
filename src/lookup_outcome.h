// What a lookup hands back, and the fixed form in which the child hands it
// to the monitor.
#ifndef OSTREVANE_LOOKUP_OUTCOME_H_
#define OSTREVANE_LOOKUP_OUTCOME_H_

#include <netdb.h>
#include <stddef.h>
#include <stdint.h>

// getnameinfo()'s code, errno as it left it, and the name, which is empty
// unless the code is 0.
struct LookupOutcome {
  int32_t code;
  int32_t error_number;
  char host[NI_MAXHOST];
};

// The outcome as the child writes it, in one write() that a pipe delivers
// whole: code, errno, name length, two zero bytes, and the name padded with
// zero bytes.
constexpr size_t OUTCOME_SIZE = 12 + NI_MAXHOST;
void encode_outcome(const LookupOutcome& outcome,
                    unsigned char (&message)[OUTCOME_SIZE]);
// Fills in `outcome` from a message. False when the message is not exactly
// what encode_outcome() writes for an outcome that getnameinfo() can give
// (one of its codes, an error number the system has); `outcome` is then
// left in an unspecified state.
bool decode_outcome(const unsigned char* message, size_t length,
                    LookupOutcome* outcome);

#endif  // OSTREVANE_LOOKUP_OUTCOME_H_
