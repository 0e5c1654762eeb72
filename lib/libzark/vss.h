/*
 * Address texts ("host:port", "[v6addr]:port", "host port") and their
 * resolution into socket addresses. Any thread; no shared state.
 */
#ifndef VSS_H
#define VSS_H

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connection error codes, set by the resolver and the connect routines;
 * VTCP_error_name turns them into names. */
enum vtcp_error_code {
  VTCP_NO_ERROR = 0,
  VTCP_INVALID_FORMAT = 1,
  VTCP_SELECT_TIMEOUT = 2,
  VTCP_SOCKET_ERROR = 3,
  VTCP_CONNECT_ERROR = 4,
  VTCP_GETADDRINFO_ERROR = 5,
  VTCP_EMPTYADDRINFO = 6,
  VTCP_IOCTL_ERROR = 7,
};

/* One resolved address. */
struct vss_entry {
  uint32_t magic;
#define VSS_ENTRY_MAGIC 0x1d8a4c3b
  int va_family;
  int va_socktype;
  int va_protocol;
  socklen_t va_addrlen;
  struct sockaddr_storage va_addr; /* 128 bytes; va_addrlen of them used */
};

/*
 * Splits an address text. *addr and *port get new malloc'ed texts or stay
 * NULL when that part is absent. 0, or -1 with *error = VTCP_INVALID_FORMAT.
 */
int VSS_parse(const char *str, char **addr, char **port, int *error);

/*
 * Resolves an address text for stream sockets; def_port (may be NULL) is
 * used when the text carries no port. Returns the number of entries stored
 * in a new array *vap (free with VSS_free_list), or 0 with *error set to
 * VTCP_INVALID_FORMAT, VTCP_GETADDRINFO_ERROR or VTCP_EMPTYADDRINFO.
 */
int VSS_resolve(const char *addr, const char *def_port, struct vss_entry ***vap, int *error);

/* Frees the n entries of a VSS_resolve answer and the array. */
void VSS_free_list(struct vss_entry **va, int n);

#ifdef __cplusplus
}
#endif

#endif
