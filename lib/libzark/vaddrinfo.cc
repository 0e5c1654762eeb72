/*
 * vaddrinfo: IPv4 addresses of a resolver answer (see the header).
 */
#include "vaddrinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

std::vector<std::string> VADDRINFO_ipv4(const struct addrinfo *list) {
  std::vector<std::string> out;
  for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    // The family check must come before the cast below, which reads the address as a sockaddr_in.
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    // getaddrinfo can list one address once per socket type; the linear search drops repeats
    // without disturbing the order.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}
