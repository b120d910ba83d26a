// Landlock for a lookup: the files of the resolver's configuration and the
// DNS port, as far as the running kernel's Landlock version goes.
#ifndef OSTREVANE_LANDLOCK_H_
#define OSTREVANE_LANDLOCK_H_

// How Landlock went: a call that failed, and its errno; else no call,
// and whether the process is now restricted (false: the kernel has no
// Landlock, or refused the version query), and under which version.
struct LandlockFailure {
  const char* call;
  int error_number;
  bool restricted;
  long version = 0;
};

// Restricts this process to what a lookup needs: reading the files of its
// configuration, Unix sockets by path, and TCP and UDP to the DNS port, as
// far as the kernel's Landlock goes; without it the system call filter
// alone applies.
LandlockFailure restrict_with_landlock();

#endif  // OSTREVANE_LANDLOCK_H_
