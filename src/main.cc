// ostrevane runs one privileged operation per process on behalf of a
// long-running service, which spawns it, writes the request on its standard
// input and reads the answer from its standard output and exit status.
#include "ostrevane.h"

// The command line and the environment are deliberately ignored: the request
// stream is the only input.
int main() { return finish_output(dispatch_request()); }
