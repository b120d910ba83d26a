// Confinement of the lookup: the one place where the helper handles bytes
// that anyone on the path to a DNS server can shape.
#ifndef OSTREVANE_CONFINEMENT_H_
#define OSTREVANE_CONFINEMENT_H_

// Confines the process for the rest of its life to what a reverse lookup
// and its reply need: no new programs, processes, files or writes to them,
// no sockets but Internet datagram and stream ones, no executable memory,
// and, where the kernel offers Landlock, no file reads but the resolver's
// and no TCP connections but to the DNS port. A forbidden system call ends
// the process with SIGSYS. Returns STATUS_OK, or reports the call that
// failed on standard error and returns STATUS_OPERATION_FAILED, in which
// case no lookup may be made.
int confine_lookup();

#endif  // OSTREVANE_CONFINEMENT_H_
