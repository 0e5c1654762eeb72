/*
 * Fuzz target: the receive side of the encrypted data channel, which opens
 * whatever arrives on a connection's ICE socket. The input is a sequence of
 * records, each a length byte and that many bytes:
 *   a record starting 0x00 is handed to open() as it is (anyone on the path
 *     can send such a datagram);
 *   any other record is a packet the real peer seals (after sealing the
 *     first byte's low five bits' worth of packets that get lost), then
 *     opened, perhaps twice (bit 0x20), perhaps with one bit flipped (bit
 *     0x40, at the position the second byte names).
 * Promises: nothing crashes; open() returns the packet exactly or drops the
 * datagram with a reason; a datagram opens at most once; a changed one
 * never opens; every drop is counted once.
 */
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "zark_chan.h"
#include "zark_chan_keys.h"

namespace {

using namespace vel;

// The session's keys, made once: deriving them per input would cost more
// than the input's work.
struct session {
  zark_chan_keys client, server;
  session() {
    uint8_t a[k_chan_key_len], b[k_chan_key_len];
    for (size_t i = 0; i < k_chan_key_len; i++) {
      a[i] = static_cast<uint8_t>(i + 1);
      b[i] = static_cast<uint8_t>(0xa0 + i);
    }
    zark_chan_keypair c, s;
    FUZZ_CHECK(c.set_private(a) == 0 && s.set_private(b) == 0);
    FUZZ_CHECK(zark_chan_derive(c, s.pub(), "fuzz", true, &client) == 0);
    FUZZ_CHECK(zark_chan_derive(s, c.pub(), "fuzz", false, &server) == 0);
  }
};

// Fresh counters and window per input.
struct ends {
  zark_chan peer;  // seals
  zark_chan us;    // opens
  ends() {
    static const session keys;
    FUZZ_CHECK(peer.start_encrypted(keys.client) == 0 && us.start_encrypted(keys.server) == 0);
  }
};

uint64_t total(const zark_chan::counts &c) {
  return c.malformed + c.auth + c.duplicate + c.too_old;
}

// Opens d; -1 when dropped (the drop counted once), else the packet's size.
long open_one(zark_chan &us, const std::vector<uint8_t> &d, std::vector<uint8_t> &out) {
  const uint64_t before = total(us.dropped());
  out.assign(d.size() + 1, 0);
  zark_chan::drop why = zark_chan::drop::none;
  long n = us.open(d.data(), d.size(), out.data(), out.size(), &why);
  const uint64_t after = total(us.dropped());
  if (n < 0) {
    FUZZ_CHECK(why != zark_chan::drop::none && why != zark_chan::drop::closed);
    FUZZ_CHECK(after == before + 1);
  } else {
    FUZZ_CHECK(why == zark_chan::drop::none && after == before);
    FUZZ_CHECK(static_cast<size_t>(n) + zark_chan::k_overhead == d.size());
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ends e;
  std::vector<uint8_t> out;
  size_t at = 0;
  for (int records = 0; at < size && records < 64; records++) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    const uint8_t *rec = data + at + 1;
    at += 1 + len;
    if (len == 0) continue;
    if (rec[0] == 0x00) {
      // From a stranger: without the key it can only be dropped, unless it
      // is by chance a datagram the peer sealed, which it is not here.
      FUZZ_CHECK(open_one(e.us, std::vector<uint8_t>(rec, rec + len), out) < 0);
      continue;
    }
    const uint8_t flags = rec[0];
    for (int lost = 0; lost < (flags & 0x1f); lost++) {
      uint8_t sealed[zark_chan::k_overhead];
      FUZZ_CHECK(e.peer.seal(nullptr, 0, sealed, sizeof sealed) ==
                 static_cast<long>(zark_chan::k_overhead));
    }
    const std::vector<uint8_t> packet(rec + 1, rec + len);
    std::vector<uint8_t> d(packet.size() + zark_chan::k_overhead);
    FUZZ_CHECK(e.peer.seal(packet.data(), packet.size(), d.data(), d.size()) ==
               static_cast<long>(d.size()));
    if (flags & 0x40) {
      std::vector<uint8_t> changed = d;
      const size_t bit = len > 1 ? rec[1] % (changed.size() * 8) : 0;
      changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      FUZZ_CHECK(open_one(e.us, changed, out) < 0);
    }
    long n = open_one(e.us, d, out);
    // The newest datagram of the peer is always within the window.
    FUZZ_CHECK(n >= 0 && std::vector<uint8_t>(out.begin(), out.begin() + n) == packet);
    if (flags & 0x20) FUZZ_CHECK(open_one(e.us, d, out) < 0);
  }
  return 0;
}
