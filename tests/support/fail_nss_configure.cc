// Preloaded into the helper to make the name-service source selection fail
// as it does when memory runs out.
#include <errno.h>

extern "C" int __nss_configure_lookup(const char*, const char*) {
  errno = ENOMEM;
  return -1;
}
