/*
 * Hooks of our stack build, included by the stack's sources after their own
 * headers (LWIP_HOOK_FILENAME in lwipopts.h).
 *
 * Initial sequence numbers: the stock stack counts them up from a fixed
 * start, so one peer could guess the numbers of another peer's connections
 * through the shared stack; each connection gets a random one instead.
 * Threads: the stack thread.
 */
#ifndef ZARK_LWIP_HOOKS_H
#define ZARK_LWIP_HOOKS_H

#include <stdlib.h>

#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) ((u32_t)arc4random())

#endif
