/*
 * zark_chan: the data channel's framing and state for one peer connection:
 * plain (the published protocol: one raw IPv4 packet per datagram) or
 * encrypted, which both sides choose when both announced a key
 * (zark_chan_keys.h). zark_peer_juice puts every datagram that leaves or
 * enters its ICE connection through here, for both roles.
 *
 * An encrypted datagram:
 *   counter (8 bytes, big-endian) | ciphertext of the packet | tag (16)
 * The AEAD's nonce is 4 zero bytes and the counter; the counter is also the
 * additional data. Each direction has its own key, so the two sides' counters
 * never meet under one key. Counters start at 0 and go up by one per packet;
 * the sender stops at k_counter_limit, the most one key may seal (a
 * reconnect brings new keys). The receiver takes a counter once, within
 * the replay window (zark_replay_window.h), and only after the tag matched.
 *
 * States: plain (from construction) -> encrypted (start_encrypted, before
 * the connection carries packets) -> closed (stop: keys wiped; nothing is
 * sealed or opened any more). Plain stays plain.
 *
 * Threads: seal from the roles' sending threads (m_tx_lock), open from the
 * ICE library's thread (m_rx_lock); set-up and stop from the role's thread.
 */
#ifndef ZARK_CHAN_H
#define ZARK_CHAN_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "vlck.h"
#include "zark_chan_aead.h"
#include "zark_replay_window.h"

namespace vel {

struct zark_chan_keys;

class zark_chan {
 public:
  static constexpr size_t k_header_len = 8;
  // What an encrypted datagram adds to the packet it carries: a 1000-byte
  // packet travels as a 1024-byte datagram.
  static constexpr size_t k_overhead = k_header_len + zark_chan_aead::k_tag_len;
  // The packets a direction seals under one key: about 4 TiB of tunnel
  // packets, where AES-GCM's margin against a distinguisher is still far
  // below 2^-50 (it shrinks with the square of the blocks under one key).
  // The sender then refuses to seal; the dead path's reconnect brings new
  // keys.
  static constexpr uint64_t k_counter_limit = uint64_t(1) << 32;

  enum class mode { plain, encrypted, closed };
  // Why open() dropped a datagram.
  enum class drop { none, malformed, auth, duplicate, too_old, closed };
  struct counts {
    uint64_t malformed = 0;  // shorter than header and tag
    uint64_t auth = 0;       // the tag did not match
    uint64_t duplicate = 0;  // a counter taken before
    uint64_t too_old = 0;    // behind the replay window
  };

  zark_chan() = default;
  ~zark_chan() { stop(); }
  zark_chan(const zark_chan &) = delete;
  zark_chan &operator=(const zark_chan &) = delete;

  // Plain -> encrypted with these keys (the caller wipes its copy). 0, or -1
  // when the cipher could not be set up (the channel is then closed, never
  // plain: a peer that announced a key would not understand plain packets).
  int start_encrypted(const zark_chan_keys &keys) EXCLUDES(m_tx_lock, m_rx_lock);
  // Wipes the keys; afterwards every seal and open fails.
  void stop() EXCLUDES(m_tx_lock, m_rx_lock);
  mode state() const { return m_mode.load(std::memory_order_acquire); }
  bool encrypted() const { return state() == mode::encrypted; }

  // Encrypted only: one packet into out (room for len + k_overhead). The
  // datagram's size, or -1 when the counter is used up or the cipher failed.
  long seal(const uint8_t *in, size_t len, uint8_t *out, size_t cap) EXCLUDES(m_tx_lock);
  // Encrypted only: one datagram into out (room for len - k_overhead). The
  // packet's size, or -1 with *why set (and counted).
  long open(const uint8_t *in, size_t len, uint8_t *out, size_t cap, drop *why) EXCLUDES(m_rx_lock);

  counts dropped() const EXCLUDES(m_rx_lock);
  uint64_t sent() const EXCLUDES(m_tx_lock);

 private:
  std::atomic<mode> m_mode{mode::plain};

  mutable vlck_mutex m_tx_lock;
  zark_chan_aead m_tx GUARDED_BY(m_tx_lock);
  uint64_t m_tx_next GUARDED_BY(m_tx_lock) = 0;

  mutable vlck_mutex m_rx_lock;
  zark_chan_aead m_rx GUARDED_BY(m_rx_lock);
  zark_replay_window m_window GUARDED_BY(m_rx_lock);
  counts m_dropped GUARDED_BY(m_rx_lock);
};

}  // namespace vel

#endif
