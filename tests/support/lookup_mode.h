// Telling from outside how the helper ran a lookup: watched by its monitor,
// which refuses a datagram to anything but a nameserver; relayed, in a
// network of its own where such a datagram reaches nobody; or confined
// alone, which lets it go as far as its filter can tell.
#ifndef OSTREVANE_TESTS_LOOKUP_MODE_H_
#define OSTREVANE_TESTS_LOOKUP_MODE_H_

#include <string>
#include <vector>

#include "spawn.h"

// A UDP socket that tells what reached it.
class DatagramSink {
 public:
  // On `address`, at `port` (0: chosen by the kernel).
  explicit DatagramSink(const char* address = "127.0.0.2", int port = 0);
  ~DatagramSink();
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  int port() const { return port_; }
  // "ADDRESS:PORT", as subverted code is told where to send.
  std::string address() const;
  // Every datagram received so far.
  std::vector<std::string> datagrams() const;
  // Everything received so far, one datagram after another.
  std::string received() const;

 private:
  int fd_;
  std::string host_;
  int port_ = 0;
};

enum class LookupMode {
  // The monitor checks every call of the lookup's that connects or sends,
  // and refuses whatever is not the lookup's query to a nameserver.
  WATCHED,
  // Confined by its own filter, in a network of its own whose only way
  // out is the monitor's relay, which carries nothing but the query.
  RELAYED,
  // Confined by its own filter, and Landlock where it may use it, with no
  // monitor watching its calls: its sockets go wherever those let them.
  ALONE,
  // Neither: the lookup did not answer as either would.
  NONE,
};

const char* name_of(LookupMode mode);

// The Landlock ABI version that the kernel offers; 0 for none.
long landlock_abi();

// The mode that a helper's result `r` shows when subverted code in its
// lookup sent a datagram to `udp`, port 53 of a host that is no nameserver:
// the monitor refuses it, a relayed lookup sends it into its own network,
// where nothing receives it, and a lookup alone sends it. To another port,
// Landlock's UDP rules (version 10) stop it alone and relayed alike, and
// those two cannot be told apart.
LookupMode mode_shown(const SpawnResult& r, const DatagramSink& udp);

// Whether this kernel hands a call that a seccomp listener answers with a
// value that very value. Debian's ppc64el kernel 7.2 returns 0 instead.
bool kernel_returns_answers();

// Whether this process may make a user and a network namespace of its
// own, as the relay needs: not in a chroot, for one, where the kernel
// refuses them.
bool namespaces_allowed();

// The mode of a lookup whose sandbox refuses it a listener but not the
// relay: relayed where this process may make the relay's namespaces, else
// alone.
LookupMode relayable_mode();

// The mode of a lookup whose sandbox lets the monitor watch it: watched,
// unless the kernel loses the monitor's answers, where the helper finds
// that out and relays the lookup, as far as it may.
LookupMode watchable_mode();

#endif  // OSTREVANE_TESTS_LOOKUP_MODE_H_
