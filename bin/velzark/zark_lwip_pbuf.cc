/*
 * zark_lwip_pbuf: the packet-buffer deleter (see the header).
 * Threads: see the header.
 */
#include "zark_lwip_pbuf.h"

#include "lwip/pbuf.h"

namespace vel {

void zark_pbuf_free::operator()(struct pbuf *p) const {
  if (p != nullptr) (void)pbuf_free(p);
}

}  // namespace vel
