// Confinement of the lookup: the one place where the helper handles bytes
// that anyone on the path to a DNS server can shape.
#ifndef OSTREVANE_CONFINEMENT_H_
#define OSTREVANE_CONFINEMENT_H_

// Confines the process for the rest of its life to what a reverse lookup
// and its reply need: no descriptors but 0, 1 and 2, no new programs,
// processes or files, no writes but to standard output and error, no
// sockets but Internet datagram and stream ones, no executable memory, no
// core file, and, where the kernel offers Landlock, no TCP connections but
// to the DNS port. Files may be opened, read-only and, under Landlock, only
// the resolver's, when `configuration_read` is false: the lookup will then
// try to read its configuration again. A forbidden system call ends the
// process with SIGSYS. Returns STATUS_OK, or reports the call that failed
// on standard error and returns STATUS_OPERATION_FAILED, in which case no
// lookup may be made.
int confine_lookup(bool configuration_read);

#endif  // OSTREVANE_CONFINEMENT_H_
