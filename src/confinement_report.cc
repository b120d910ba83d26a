// ostrevane-confinement tells an operator how far the helper can confine a
// lookup where a service runs it. Run exactly as the service runs the
// helper (under the same unit, container or AppArmor profile), it confines
// a child as a lookup's would be, lets it look nothing up, and prints the
// mode the lookup would run in, the Landlock version it got, and each step
// of the confinement that the sandbox refused, and by what. It reads
// nothing but the resolver's configuration and sends nothing.
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "confinement.h"
#include "ostrevane.h"

namespace {

// The child's whole lookup: none at all.
void look_up_nothing(const void* /*context*/, LookupOutcome* outcome) {
  outcome->code = EAI_NONAME;
}

const char* mode_name(ConfinementReport::Mode mode) {
  switch (mode) {
    case ConfinementReport::WATCHED:
      return "watched";
    case ConfinementReport::RELAYED:
      return "relayed";
    case ConfinementReport::ALONE:
      return "confined alone";
    default:
      return "none";
  }
}

}  // namespace

int main(int /*argc*/, char** arguments, char** environment) {
  keep_start_strings_to_wipe(arguments, environment);
  // The resolver's configuration, read as a lookup reads it: the deadline
  // and the allowance follow from it.
  const bool configuration_read = res_init() == 0;
  if (configuration_read) {
    _res.options |= RES_NORELOAD;
  }
  // A documentation address; nothing is asked about it.
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0xc0000201);
  ConfinementReport report;
  LookupOutcome outcome;
  const int status = run_confined_lookup(
      configuration_read, reinterpret_cast<const sockaddr*>(&address),
      look_up_nothing, nullptr, &outcome, &report);
  printf("mode: %s\n", status == STATUS_OK ? mode_name(report.mode) : "none");
  if (report.landlock_version > 0) {
    printf("landlock: version %d\n", report.landlock_version);
  } else {
    printf("landlock: not used\n");
  }
  for (int i = 0; i < report.refusal_count; ++i) {
    const ConfinementReport::Refusal& refusal = report.refusals[i];
    if (refusal.signal != 0) {
      printf("refused: %s, by signal %d (%s)\n", refusal.step, refusal.signal,
             strsignal(refusal.signal));
    } else {
      char text[1024];
      printf("refused: %s, %s(): %d (%s)\n", refusal.step, refusal.call,
             refusal.error_number,
             system_error_text(refusal.error_number, text, sizeof text));
    }
  }
  return finish_output(status);
}
