/*
 * The shutdown signals shared by the programs that stop in order (the daemon
 * and the service): SIGTERM from a service manager or kill(1), SIGINT from a
 * terminal, SIGHUP when a terminal or the parent process goes away. Each
 * program blocks them before its first thread exists, so that every thread
 * inherits the mask and one place takes them (a waiting thread, a signalfd).
 * Threads: any; the mask is per thread.
 */
#include <pthread.h>
#include <signal.h>

#include "odr.h"

extern "C" {

void ODR_shutdown_signals(sigset_t *set) {
  AN(set);
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
}

void ODR_block_shutdown_signals(void) {
  sigset_t set;
  ODR_shutdown_signals(&set);
  AZ(pthread_sigmask(SIG_BLOCK, &set, nullptr));
}

}  // extern "C"
