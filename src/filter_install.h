// Installing a compiled system call filter.
#ifndef OSTREVANE_FILTER_INSTALL_H_
#define OSTREVANE_FILTER_INSTALL_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace syscall_filter {

// The compiled filter as seccomp() takes it.
template <size_t L>
sock_fprog program_of(const std::array<sock_filter, L>& filter) {
  return sock_fprog{static_cast<unsigned short>(L),
                    const_cast<sock_filter*>(filter.data())};
}

// How a filter is installed: with seccomp(), which can also make a
// listener, or, where a filter of the service's refuses that call, with
// the older prctl(), which cannot.
enum class FilterCall { SECCOMP, PRCTL };

inline const char* name_of(FilterCall call) {
  return call == FilterCall::SECCOMP ? "seccomp" : "prctl";
}

// Installs `filter` for the rest of the process's life. Returns the
// listener's descriptor when `flags` ask for one, else 0; or -1 with errno.
template <size_t L>
int install_filter(const std::array<sock_filter, L>& filter, unsigned flags,
                   FilterCall call = FilterCall::SECCOMP) {
  const sock_fprog program = program_of(filter);
  if (call == FilterCall::PRCTL) {
    return static_cast<int>(syscall(__NR_prctl, PR_SET_SECCOMP,
                                    SECCOMP_MODE_FILTER, &program, 0, 0));
  }
  return static_cast<int>(
      syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

}  // namespace syscall_filter

#endif  // OSTREVANE_FILTER_INSTALL_H_
