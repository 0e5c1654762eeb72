/*
 * zark_fd: owns one file descriptor and closes it when destroyed or reset;
 * the common library's descriptor owner under the daemon's name.
 * Threads: none of its own; whoever owns the object decides which thread may
 * use the descriptor.
 */
#ifndef ZARK_FD_H
#define ZARK_FD_H

#include "odr_fd.h"

namespace vel {

using zark_fd = ::odr_fd;

}  // namespace vel

#endif
