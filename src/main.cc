// ostrevane runs one privileged operation per process on behalf of a
// long-running service, which spawns it, writes the request on its standard
// input and reads the answer from its standard output and exit status.
#include "confinement.h"
#include "ostrevane.h"

// The command line and the environment are deliberately ignored: the request
// stream is the only input. Both are kept in sight only to be wiped before a
// lookup.
int main(int /*argc*/, char** arguments, char** environment) {
  keep_start_strings_to_wipe(arguments, environment);
  return finish_output(dispatch_request());
}
