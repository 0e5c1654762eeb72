/*
 * Address texts and their resolution. VSS_parse splits "host:port",
 * "[v6addr]:port" or "host port" into its parts; VSS_resolve asks the system
 * resolver for stream-socket addresses. Called from any thread; keeps no
 * state of its own.
 */
#include "vss.h"

#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "vaddrinfo.h"
#include "vas.h"

namespace {

char *dup_range(const char *begin, const char *end) {
  char *s = strndup(begin, static_cast<size_t>(end - begin));
  AN(s);
  return s;
}

struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

}  // namespace

int VSS_parse(const char *str, char **addr, char **port, int *error) {
  AN(str);
  AN(addr);
  AN(port);
  AN(error);
  *addr = nullptr;
  *port = nullptr;
  *error = VTCP_NO_ERROR;

  if (*str == '[') {
    /* "[" address "]" optionally followed by ":" port */
    const char *close = strchr(str, ']');
    if (close == nullptr || close == str + 1 || (close[1] != '\0' && close[1] != ':')) {
      *error = VTCP_INVALID_FORMAT;
      return -1;
    }
    *addr = dup_range(str + 1, close);
    if (close[1] == ':') *port = dup_range(close + 2, close + 2 + strlen(close + 2));
    return 0;
  }

  const char *sep = strchr(str, ' ');
  if (sep == nullptr) sep = strchr(str, ':');
  if (sep == nullptr) {
    *addr = dup_range(str, str + strlen(str));
    return 0;
  }
  if (sep != str) *addr = dup_range(str, sep);
  *port = dup_range(sep + 1, sep + 1 + strlen(sep + 1));
  return 0;
}

int VSS_resolve(const char *addr, const char *def_port, struct vss_entry ***vap, int *error) {
  AN(addr);
  AN(vap);
  AN(error);
  *vap = nullptr;

  char *host_raw = nullptr;
  char *port_raw = nullptr;
  if (VSS_parse(addr, &host_raw, &port_raw, error) != 0) return 0;
  text_ptr host(host_raw);
  text_ptr port(port_raw);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;

  /* Without a port in the text the parsed address is resolved with the
   * default port; for the bracket form that is the address without its
   * brackets, which the resolver would otherwise refuse. */
  const char *service = port ? port.get() : def_port;
  struct addrinfo *res_raw = nullptr;
  if (getaddrinfo(host.get(), service, &hints, &res_raw) != 0) {
    *error = VTCP_GETADDRINFO_ERROR;
    return 0;
  }
  vaddrinfo_ptr res(res_raw);

  int count = 0;
  for (const struct addrinfo *ai = res.get(); ai != nullptr; ai = ai->ai_next) count++;
  if (count == 0) {
    *error = VTCP_EMPTYADDRINFO;
    return 0;
  }

  struct vss_entry **list =
      static_cast<struct vss_entry **>(calloc(static_cast<size_t>(count), sizeof *list));
  AN(list);
  int n = 0;
  for (const struct addrinfo *ai = res.get(); ai != nullptr; ai = ai->ai_next) {
    /* An address that does not fit the fixed-size record is left out. */
    if (ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
    struct vss_entry *va = static_cast<struct vss_entry *>(calloc(1, sizeof *va));
    AN(va);
    va->magic = VSS_ENTRY_MAGIC;
    va->va_family = ai->ai_family;
    va->va_socktype = ai->ai_socktype;
    va->va_protocol = ai->ai_protocol;
    va->va_addrlen = ai->ai_addrlen;
    memcpy(&va->va_addr, ai->ai_addr, ai->ai_addrlen);
    list[n++] = va;
  }
  if (n == 0) {
    free(list);
    *error = VTCP_EMPTYADDRINFO;
    return 0;
  }
  *vap = list;
  return n;
}

void VSS_free_list(struct vss_entry **va, int n) {
  if (va == nullptr) return;
  for (int i = 0; i < n; i++) {
    if (va[i] == nullptr) continue;
    CHECK_MAGIC(va[i], VSS_ENTRY_MAGIC);
    va[i]->magic = 0;
    free(va[i]);
  }
  free(va);
}
