/*
 * zark_chan: framing, counters and the replay check of the data channel (see
 * zark_chan.h). Sending threads under m_tx_lock, the ICE library's thread
 * under m_rx_lock.
 */
#include "zark_chan.h"

#include "zark_chan_keys.h"

namespace vel {

namespace {

// Protects datagrams with a per-direction key and a counter sent in front of the ciphertext.
// start_encrypted keys both directions; seal then spends one counter per datagram, and open checks
// the counter against the replay window, authenticates, and records it. Sending and receiving have
// separate locks and state, so neither waits for the other.
void put_counter(uint64_t counter, uint8_t *out) {
  for (int i = 7; i >= 0; i--) {
    // Lowest byte last: counter 258 ends in the bytes 01 02.
    out[i] = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
}

uint64_t get_counter(const uint8_t *in) {
  uint64_t counter = 0;
  for (int i = 0; i < 8; i++) counter = counter << 8 | in[i];
  return counter;
}

// The nonce is four zero bytes followed by the header, so it is as unique as the counter and the
// receiver can rebuild it from the datagram.
void make_nonce(const uint8_t *header, uint8_t nonce[zark_chan_aead::k_nonce_len]) {
  static_assert(zark_chan_aead::k_nonce_len == 4 + zark_chan::k_header_len);
  nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
  std::copy(header, header + zark_chan::k_header_len, nonce + 4);
}

}  // namespace

int zark_chan::start_encrypted(const zark_chan_keys &keys) {
  int rc;
  {
    vlck_guard tx(m_tx_lock);
    // Counting restarts at 0, so the keys must be new: an old key would meet its earlier nonces
    // again.
    m_tx_next = 0;
    rc = m_tx.init(true, keys.send.data());
  }
  {
    vlck_guard rx(m_rx_lock);
    m_window.reset();
    if (rc == 0) rc = m_rx.init(false, keys.recv.data());
  }
  if (rc != 0) {
    stop();
    return -1;
  }
  m_mode.store(mode::encrypted, std::memory_order_release);
  return 0;
}

void zark_chan::stop() {
  // A channel still in plain mode stays plain.
  if (state() == mode::plain) return;
  m_mode.store(mode::closed, std::memory_order_release);
  {
    // Waits for a seal in progress, so its key is not wiped while in use.
    vlck_guard tx(m_tx_lock);
    m_tx.wipe();
  }
  {
    vlck_guard rx(m_rx_lock);
    m_rx.wipe();
  }
}

long zark_chan::seal(const uint8_t *in, size_t len, uint8_t *out, size_t cap) {
  if (cap < len + k_overhead) return -1;
  vlck_guard tx(m_tx_lock);
  // Refuses at the limit rather than let a counter repeat under the same key.
  if (!m_tx.ready() || m_tx_next >= k_counter_limit) return -1;
  // The counter is spent even if sealing fails: a nonce is never used twice.
  const uint64_t counter = m_tx_next++;
  put_counter(counter, out);
  uint8_t nonce[zark_chan_aead::k_nonce_len];
  make_nonce(out, nonce);
  if (m_tx.seal(nonce, out, k_header_len, in, len, out + k_header_len) != 0) return -1;
  return static_cast<long>(len + k_overhead);
}

long zark_chan::open(const uint8_t *in, size_t len, uint8_t *out, size_t cap, drop *why) {
  vlck_guard rx(m_rx_lock);
  if (!m_rx.ready()) {
    *why = drop::closed;
    return -1;
  }
  // The length is tested first because len - k_overhead would wrap around for a shorter datagram.
  if (len < k_overhead || cap < len - k_overhead) {
    m_dropped.malformed++;
    *why = drop::malformed;
    return -1;
  }
  const uint64_t counter = get_counter(in);
  // Judged before decryption, so a repeated datagram costs no cipher work.
  switch (m_window.judge(counter)) {
    case zark_replay_window::verdict::fresh:
      break;
    case zark_replay_window::verdict::duplicate:
      m_dropped.duplicate++;
      *why = drop::duplicate;
      return -1;
    case zark_replay_window::verdict::too_old:
      m_dropped.too_old++;
      *why = drop::too_old;
      return -1;
  }
  uint8_t nonce[zark_chan_aead::k_nonce_len];
  make_nonce(in, nonce);
  if (m_rx.open(nonce, in, k_header_len, in + k_header_len, len - k_header_len, out) != 0) {
    m_dropped.auth++;
    *why = drop::auth;
    return -1;
  }
  // Recorded only after authentication; otherwise a forged high counter could move the window on
  // and make genuine datagrams too old.
  m_window.take(counter);
  *why = drop::none;
  return static_cast<long>(len - k_overhead);
}

// Datagrams refused as closed are not counted.
zark_chan::counts zark_chan::dropped() const {
  vlck_guard rx(m_rx_lock);
  return m_dropped;
}

// Includes counters spent on failed seals.
uint64_t zark_chan::sent() const {
  vlck_guard tx(m_tx_lock);
  return m_tx_next;
}

}  // namespace vel
