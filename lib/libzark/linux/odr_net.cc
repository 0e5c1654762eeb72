/*
 * OS layer address helpers: byte order, address text, netmask conversion
 * and Ethernet address parsing. Any thread; ODR_cidr2subnet returns the
 * system library's static buffer, as inet_ntoa does.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "odr.h"

extern "C" {

const char *ODR_inet_ntop(int af, const void *src, char *dst, socklen_t size) {
  return inet_ntop(af, src, dst, size);
}

uint16_t ODR_htons(uint16_t v) { return htons(v); }

uint16_t ODR_ntohs(uint16_t v) { return ntohs(v); }

uint32_t ODR_getDefaultDHCPServerAddr(void) { return 0; }

const char *ODR_cidr2subnet(int prefix) {
  if (prefix < 0 || prefix > 32) {
    errno = EINVAL;
    return nullptr;
  }
  // A shift by 32 is undefined, so the empty prefix is its own case.
  uint32_t mask = prefix == 0 ? 0 : UINT32_MAX << (32 - prefix);
  struct in_addr addr;
  addr.s_addr = htonl(mask);
  return inet_ntoa(addr);
}

int ODR_subnet2cidr(const char *mask) {
  struct in_addr addr;
  if (mask == nullptr || inet_pton(AF_INET, mask, &addr) != 1) return -1;
  return __builtin_popcount(addr.s_addr);
}

int ODR_parse_etheraddr(const char *text, uint8_t out[6]) {
  if (text == nullptr || out == nullptr) return -1;
  unsigned v[6];
  if (sscanf(text, "%x:%x:%x:%x:%x:%x%*c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return -1;
  for (unsigned byte : v) {
    if (byte > 0xff) return -1;  // would otherwise be cut to its low byte
  }
  for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(v[i]);
  return 0;
}

int ODR_unix_address(const char *path, struct sockaddr_un *sun) {
  AN(path);
  AN(sun);
  memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  const size_t len = strlen(path);
  if (len >= sizeof sun->sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(sun->sun_path, path, len);
  return 0;
}

}  // extern "C"
