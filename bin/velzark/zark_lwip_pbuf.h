/*
 * zark_lwip_pbuf: ownership of the stack's packet buffers. A zark_pbuf_ptr
 * holds one buffer chain (or none) and frees the whole chain when it is
 * reset or destroyed; it is the one way the proxies free a queue or a
 * buffer they took from the stack or allocated.
 * Threads: freeing is stack work, so a non-empty owner is reset or
 * destroyed on the stack thread, or by the thread that allocated the chain
 * before handing it over.
 */
#ifndef ZARK_LWIP_PBUF_H
#define ZARK_LWIP_PBUF_H

#include <memory>

struct pbuf;

namespace vel {

struct zark_pbuf_free {
  void operator()(struct pbuf *p) const;
};
using zark_pbuf_ptr = std::unique_ptr<struct pbuf, zark_pbuf_free>;

}  // namespace vel

#endif
