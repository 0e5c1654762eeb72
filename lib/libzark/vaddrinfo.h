/*
 * vaddrinfo: owning the resolver's answers and reading the IPv4 addresses
 * out of them. No state, no threads.
 */
#ifndef VADDRINFO_H
#define VADDRINFO_H

#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

// Owns a getaddrinfo(3) result and frees it with freeaddrinfo(3).
struct vaddrinfo_free {
  void operator()(struct addrinfo *ai) const {
    if (ai != nullptr) freeaddrinfo(ai);
  }
};
using vaddrinfo_ptr = std::unique_ptr<struct addrinfo, vaddrinfo_free>;

// The IPv4 addresses of a resolver answer as dotted text, in the answer's
// order, each once; other families and entries without an address are
// skipped.
std::vector<std::string> VADDRINFO_ipv4(const struct addrinfo *list);

#endif
