/*
 * Fuzz target: the packets of one receive run from the exit node on their
 * way into the TUN device (merged where they can be), and every merged
 * write cut back into segments as the device's reader cuts the kernel's
 * large packets. The input is a sequence of packets, each behind a two-byte
 * big-endian length. Nothing may be lost or made up: the writes, once cut,
 * are as many packets and bytes as went in, and each cut segment carries
 * valid checksums.
 */
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "zark_inet_sum.h"
#include "zark_tun_coalesce.h"
#include "zark_tun_split.h"

namespace {

struct tally {
  size_t packets = 0;
  size_t bytes = 0;
};

int take(const struct iovec *iov, int iovcnt, void *user) {
  using namespace vel;
  auto *t = static_cast<tally *>(user);
  zark_vnet_hdr hdr;
  FUZZ_CHECK(iov[0].iov_len == sizeof hdr);
  memcpy(&hdr, iov[0].iov_base, sizeof hdr);
  std::vector<uint8_t> pkt;
  for (int i = 1; i < iovcnt; i++) {
    const auto *b = static_cast<const uint8_t *>(iov[i].iov_base);
    pkt.insert(pkt.end(), b, b + iov[i].iov_len);
  }
  FUZZ_CHECK(pkt.size() <= 65535);
  if (hdr.gso_type == 0) {
    t->packets++;
    t->bytes += pkt.size();
    return 0;
  }
  zark_tun_split split;
  FUZZ_CHECK(split.start(pkt.data(), pkt.size(), hdr));
  std::vector<uint8_t> seg(2048);
  for (size_t guard = 0; split.pending(); guard++) {
    FUZZ_CHECK(guard < zark_tun_coalesce::k_max_packets);
    size_t n = split.next(seg.data(), seg.size());
    FUZZ_CHECK(n > 0);
    FUZZ_CHECK(zark_ones_fold(zark_ones_sum(seg.data(), 20)) == 0xffff);
    FUZZ_CHECK(zark_ones_fold(zark_ones_sum(seg.data() + 20, n - 20,
                                            zark_ones_pseudo_v4(seg.data(), 6, n - 20))) == 0xffff);
    t->packets++;
    t->bytes += n;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vel;
  zark_tun_coalesce coalesce;
  tally in, out;
  while (size >= 2) {
    size_t len = size_t(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    len = len < size ? len : size;
    if (len == 0) continue;
    // An exact-size copy: the sanitizer sees any read past the packet.
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[len]);
    memcpy(pkt.get(), data, len);
    data += len;
    size -= len;
    if (!coalesce.add(pkt.get(), len)) {
      coalesce.flush(take, &out);
      FUZZ_CHECK(coalesce.add(pkt.get(), len));
    }
    in.packets++;
    in.bytes += len;
  }
  coalesce.flush(take, &out);
  FUZZ_CHECK(out.packets == in.packets);
  FUZZ_CHECK(out.bytes == in.bytes);
  return 0;
}
