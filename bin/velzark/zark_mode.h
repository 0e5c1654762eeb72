/*
 * zark_mode: the two modes as the command object drives them. Server mode
 * is the peer server manager, made once and started and stopped as the mode
 * changes; client mode is one peer client manager per "client_start",
 * destroyed to leave the mode.
 * Threads: every call comes from the control (main) thread (g_role_control).
 */
#ifndef ZARK_MODE_H
#define ZARK_MODE_H

#include "zark_thread_roles.h"

namespace vel {

class zark_server_mode {
 public:
  virtual ~zark_server_mode() = default;
  // Starts the worker unless it runs; returns at once.
  virtual void start() REQUIRES(g_role_control) = 0;
  // Ends the worker and drops every client; returns once the worker ended.
  virtual void stop() REQUIRES(g_role_control) = 0;
};

class zark_client_mode {
 public:
  // Stops the worker within about a second whatever it is doing, removes the
  // routes it added and closes the tunnel device; returns once all is done.
  virtual ~zark_client_mode() = default;
  // Starts the worker (device, negotiation, pump); returns at once.
  virtual void start() REQUIRES(g_role_control) = 0;
};

}  // namespace vel

#endif
