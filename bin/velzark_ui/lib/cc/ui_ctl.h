/*
 * The UI control library's own entry points: the desktop program (and
 * velzarkctl) ask the privileged service whether the daemon runs and send the
 * daemon its connect and disconnect commands. Plain C interface, exported
 * unmangled from libzark.so. ODR_libinit must have run first: the socket
 * names are relative to the working directory it makes current, and every
 * message goes to its log handle odr_vl.
 * Threads: any; each call opens, uses and closes its own socket.
 */
#ifndef UI_CTL_H
#define UI_CTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1: the service says the daemon runs ("-s 200"); 0: the service answered
 * without "-s 200"; -1: the service could not be asked or its reply was not
 * understood. Blocks up to 3 s sending and 3 s receiving. */
int32_t UI_zark_check(void);

/* One control datagram to the daemon: "client_start CC" or "client_stop".
 * Nothing comes back; a failure is only logged. */
void UI_zark_client_start(const char *country);
/* "client_start CC encrypted": client mode that refuses every exit node
 * that would give a plain tunnel. A country code too long for one datagram
 * is logged and nothing is sent (a cut request would lose the requirement). */
void UI_zark_client_start_encrypted(const char *country);
void UI_zark_client_stop(void);

#ifdef __cplusplus
}
#endif

#endif
