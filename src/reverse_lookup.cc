// The "resolve-address" command: an IPv4 or IPv6 address in, the host name
// that DNS gives for it out.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "confinement.h"
#include "ostrevane.h"

namespace {

// Large enough for either family, and zeroed as a whole, so every field the
// parse leaves alone (port, flow information, scope) is 0.
union SocketAddress {
  sockaddr generic;
  sockaddr_in v4;
  sockaddr_in6 v6;
};
static_assert(sizeof(SocketAddress) == 28, "sized as sockaddr_in6");

struct LookupRequest {
  const sockaddr* address;
  socklen_t length;
};

// The lookup itself, where answers from the network are parsed.
void look_up_name(const void* context, LookupOutcome* outcome) {
  const LookupRequest& request = *static_cast<const LookupRequest*>(context);
  // NI_NAMEREQD: an address without a name is a failure, never its numeric
  // form printed back.
  outcome->code = getnameinfo(request.address, request.length, outcome->host,
                              sizeof outcome->host, nullptr, 0, NI_NAMEREQD);
  outcome->error_number = errno;
  if (outcome->code != 0) {
    outcome->host[0] = '\0';
  }
}

// The failure's message. Out of line, so that its buffer is no part of
// reverse_lookup_address()'s frame, whose every byte the lookup's child
// starts with.
__attribute__((noinline)) void report_lookup_failure(int code,
                                                     int error_number) {
  if (code == EAI_SYSTEM) {
    char text[1024];
    fprintf(stderr, "getnameinfo() failed: %d (%s), system error: %d (%s)\n",
            code, gai_strerror(code), error_number,
            system_error_text(error_number, text, sizeof text));
  } else {
    fprintf(stderr, "getnameinfo() failed: %d (%s)\n", code,
            gai_strerror(code));
  }
}

}  // namespace

int reverse_lookup_address() {
  const RequestString address_text = next_request_string();
  if (!address_text) {
    return STATUS_BAD_ARGUMENTS;
  }
  if (!at_end_of_request()) {
    return STATUS_BAD_ARGUMENTS;
  }

  SocketAddress lookup_socket_address;
  memset(&lookup_socket_address, 0, sizeof lookup_socket_address);

  // Host files, other name services and the name-service cache must never
  // answer: a caller asked for the name DNS holds. Without this selection
  // the lookup would quietly fall back to them, so no lookup is made.
  if (__nss_configure_lookup("hosts", "dns") != 0) {
    return report_failed_call("__nss_configure_lookup", errno);
  }

  socklen_t length;
  if (inet_pton(AF_INET, address_text.get(),
                &lookup_socket_address.v4.sin_addr) == 1) {
    lookup_socket_address.v4.sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address_text.get(),
                       &lookup_socket_address.v6.sin6_addr) == 1) {
    lookup_socket_address.v6.sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return STATUS_BAD_ARGUMENTS;
  }

  // The resolver reads its configuration now, unconfined, and keeps it for
  // the lookup, which then neither checks nor re-reads the file. A failed
  // read is left for the lookup to meet and report as it always does.
  const bool configuration_read = res_init() == 0;
  if (configuration_read) {
    _res.options |= RES_NORELOAD;
  }
  const LookupRequest lookup_request{&lookup_socket_address.generic, length};
  // Zeroed, as the frame's other bytes are written: this frame's memory
  // held what the C library left reading the request, and the lookup's
  // child starts with a copy of it.
  LookupOutcome outcome;
  memset(&outcome, 0, sizeof outcome);
  const int status =
      run_confined_lookup(configuration_read, lookup_request.address,
                          look_up_name, &lookup_request, &outcome);
  if (status != STATUS_OK) {
    return status;
  }
  int code = outcome.code;
  // The service takes what it reads as a host name: anything else that an
  // answer managed to carry through the resolver is no name at all.
  if (code == 0 && !is_host_name(outcome.host)) {
    code = EAI_NONAME;
  }
  if (code != 0) {
    report_lookup_failure(code, outcome.error_number);
    return STATUS_OPERATION_FAILED;
  }
  write_result(outcome.host);
  return STATUS_OK;
}

bool is_host_name(const char* name) {
  size_t total = 0;
  size_t label = 0;
  for (const char* c = name;; ++c, ++total) {
    if (*c == '.' || *c == '\0') {
      if (label == 0 || label > 63) {
        return false;
      }
      if (*c == '\0') {
        return total <= 253;
      }
      label = 0;
      continue;
    }
    const bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
    const bool digit = *c >= '0' && *c <= '9';
    if (!letter && !digit && *c != '_' && !(*c == '-' && label > 0)) {
      return false;
    }
    ++label;
  }
}
