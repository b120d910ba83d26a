// The outcome as the child hands it to the monitor.
#include "lookup_outcome.h"

#include <errno.h>
#include <string.h>

void encode_outcome(const LookupOutcome& outcome,
                    unsigned char (&message)[OUTCOME_SIZE]) {
  memset(message, 0, sizeof message);
  size_t name_length = 0;
  while (outcome.code == 0 && name_length < sizeof outcome.host - 1 &&
         outcome.host[name_length] != '\0') {
    ++name_length;
  }
  const uint16_t length = static_cast<uint16_t>(name_length);
  memcpy(message, &outcome.code, 4);
  memcpy(message + 4, &outcome.error_number, 4);
  memcpy(message + 8, &length, 2);
  for (size_t i = 0; i < name_length; ++i) {
    message[12 + i] = static_cast<unsigned char>(outcome.host[i]);
  }
}

namespace {

// What getnameinfo() may return: success and the failures that POSIX
// lists for it. Anything else did not come from the C library, and would
// reach the service's log as a number of the child's choosing.
bool is_lookup_code(int32_t code) {
  constexpr int32_t CODES[] = {0,          EAI_AGAIN,    EAI_BADFLAGS,
                               EAI_FAIL,   EAI_FAMILY,   EAI_MEMORY,
                               EAI_NONAME, EAI_OVERFLOW, EAI_SYSTEM};
  for (const int32_t known : CODES) {
    if (code == known) {
      return true;
    }
  }
  return false;
}

// The highest error number of every architecture the helper is built for,
// which all share the kernel's generic numbering at its end.
constexpr int32_t LARGEST_ERROR_NUMBER = EHWPOISON;

}  // namespace

bool decode_outcome(const unsigned char* message, size_t length,
                    LookupOutcome* outcome) {
  if (length != OUTCOME_SIZE || message[10] != 0 || message[11] != 0) {
    return false;
  }
  uint16_t name_length = 0;
  memcpy(&outcome->code, message, 4);
  memcpy(&outcome->error_number, message + 4, 4);
  memcpy(&name_length, message + 8, 2);
  if (!is_lookup_code(outcome->code) || outcome->error_number < 0 ||
      outcome->error_number > LARGEST_ERROR_NUMBER) {
    return false;
  }
  if (name_length >= NI_MAXHOST || (outcome->code != 0 && name_length != 0)) {
    return false;
  }
  const unsigned char* name = message + 12;
  for (size_t i = 0; i < NI_MAXHOST; ++i) {
    // The name's bytes, none of them zero, then zeros to the end.
    if ((name[i] == 0) != (i >= name_length)) {
      return false;
    }
    outcome->host[i] = static_cast<char>(name[i]);
  }
  return true;
}
