/*
 * TCP socket helpers: connecting with a time limit, numeric address names,
 * blocking mode, time limits and TCP_NODELAY. Used by the HTTPS client and
 * the TCP and UDP proxies, from any thread; no shared state.
 */
#ifndef VTCP_H
#define VTCP_H

#include <stddef.h>
#include <sys/socket.h>

#include "vss.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of a connection error code: "NO_ERROR", "INVALID_FORMAT", ... */
const char *VTCP_error_name(int code);
/* Text of a failure: the system's error text for codes 3, 4 and 7, else "Unknown". */
const char *VTCP_error_text(int code, int sys_errno);

/*
 * Connects to an address text ("host:port") within tmo seconds per address
 * (0 or less means 10). Returns a connected, blocking descriptor, or -1 with
 * *error (a vtcp_error_code) and *sys_errno (errno or 0) set.
 */
int VTCP_connect_timeout(const char *addr, int *error, int *sys_errno, double tmo);

/* Creates a socket for one address and starts connecting it; -1 on failure. */
int vtcp_connect_one(const struct vss_entry *va, int nonblock, int *error, int *sys_errno);

/* Numeric host and port of an address; an IPv4-mapped IPv6 host shows as
 * dotted IPv4. On failure host is "Conversion" and port "Failed". */
void VTCP_numeric_name(const struct sockaddr *addr, socklen_t addrlen, char *host, size_t hostlen,
                       char *port, size_t portlen);

/* Accepts success, ECONNRESET and ENOTCONN; any other error is fatal. */
void VTCP_Check(int result);
int VTCP_blocking(int fd);
int VTCP_nonblocking(int fd);
/* SO_RCVTIMEO and SO_SNDTIMEO in whole seconds; 0 or less means 30. */
int VTCP_setTimeout(int fd, int seconds);
int VTCP_nodelay(int fd);

#ifdef __cplusplus
}
#endif

#endif
