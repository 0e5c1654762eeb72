/*
 * zark_peer_juice: where datagrams enter and leave a peer connection's ICE
 * channel, for the exit node and the client alike: the choice between the
 * encrypted and the plain channel, sealing what the roles send and opening
 * what the agent receives before the role sees it (see zark_peer_juice.h and
 * zark_chan.h).
 * Threads: start_channel on the role's thread before gathering (so before
 * any datagram can come); sends on the roles' data threads; receive on the
 * ICE library's thread, one callback at a time.
 */
#include <algorithm>
#include <vector>

#include "vtc_log.h"
#include "zark_peer_juice.h"

namespace vel {

namespace {

// Lines about dropped datagrams, one key per reason in the throttle.
constexpr unsigned k_code_auth = 402;
constexpr unsigned k_code_duplicate = 403;
constexpr unsigned k_code_too_old = 404;
constexpr unsigned k_code_malformed = 405;
constexpr unsigned k_code_send_refused = 406;

// The largest datagram the agent sends, sealed.
constexpr size_t k_sealed_slot = k_zark_ice_max_datagram;

}  // namespace

int zark_peer_juice::start_channel(zark_peer_role role) {
  const bool client = role == zark_peer_role::client;
  if (!m_keypair || !m_remote_key) {
    const char *why = !m_keypair ? "this side announced no key" : "the peer announced no key";
    if (client)
      vtc_log(m_log, 1, "VELEC_00400: The tunnel is not encrypted: %s.", why);
    else
      vtc_log(m_log, 2, "The tunnel to client %s is not encrypted: %s.", m_peer_local_ip.c_str(),
              why);
    m_keypair.reset();
    return 0;
  }
  int rc;
  {
    zark_chan_keys keys;
    rc = zark_chan_derive(*m_keypair, *m_remote_key, m_uuid, client, &keys);
    if (rc == 0) rc = m_chan.start_encrypted(keys);
  }  // the keys' copy is wiped here, the private key right below
  m_keypair.reset();
  if (rc != 0) {
    vtc_log(m_log, 0, "VELEC_00401: The peer's key was refused; no connection.");
    return -1;
  }
  m_rx_packet.resize(k_zark_ice_max_datagram);
  vtc_log(m_log, 2, "The tunnel is encrypted (X25519, AES-256-GCM).");
  return 0;
}

int zark_peer_juice::send(const char *data, int len) {
  if (m_chan.state() == zark_chan::mode::plain) return send_datagram(data, len);
  if (len < 0) return send_datagram(data, len);  // refused and logged as before
  zark_packet d{data, static_cast<size_t>(len)};
  return send_sealed(&d, 1) == 1 ? 0 : -1;
}

int zark_peer_juice::send_batch(const zark_packet *datagrams, int count) {
  if (m_chan.state() == zark_chan::mode::plain || count <= 0)
    return send_datagrams(datagrams, count);
  return send_sealed(datagrams, count);
}

int zark_peer_juice::send_sealed(const zark_packet *datagrams, int count) {
  // Per sending thread, reused: a client's TUN reader and the exit node's
  // stack threads send through here at full rate. The agent's batch send
  // slices the run for the library; here it is sealed as a whole.
  thread_local std::vector<uint8_t> area;
  thread_local std::vector<zark_packet> sealed;
  size_t need = 0;
  for (int i = 0; i < count; i++)
    need += std::min(datagrams[i].size, k_sealed_slot) + zark_chan::k_overhead;
  if (area.size() < need) area.resize(need);
  sealed.resize(static_cast<size_t>(count));
  size_t at = 0;
  int n = 0;
  for (; n < count; n++) {
    const zark_packet &d = datagrams[n];
    long size = d.size > k_sealed_slot - zark_chan::k_overhead
                    ? -1
                    : m_chan.seal(d.data, d.size, area.data() + at, area.size() - at);
    if (size < 0) {
      m_drop_log.log(m_log, 0, k_code_send_refused, throttle_key(),
                     "VELEC_00406: A packet of %zu bytes was not sent: it is too large, or "
                     "the data channel's keys are used up or gone (a reconnect makes new ones).",
                     d.size);
      break;  // what was sealed before it still goes
    }
    sealed[static_cast<size_t>(n)] = {area.data() + at, static_cast<size_t>(size)};
    at += static_cast<size_t>(size);
  }
  if (n == 0) return -1;
  return send_datagrams(sealed.data(), n);  // logs what is left out
}

void zark_peer_juice::receive(zark_ice_agent *agent, const char *data, size_t size) {
  if (m_config.cb_recv == nullptr) return;
  if (m_chan.state() == zark_chan::mode::plain) {
    m_config.cb_recv(agent, data, size, m_config.user_ptr);
    return;
  }
  zark_chan::drop why = zark_chan::drop::none;
  long len = m_chan.open(reinterpret_cast<const uint8_t *>(data), size, m_rx_packet.data(),
                         m_rx_packet.size(), &why);
  if (len >= 0) {
    m_config.cb_recv(agent, reinterpret_cast<const char *>(m_rx_packet.data()),
                     static_cast<size_t>(len), m_config.user_ptr);
    return;
  }
  const zark_chan::counts c = m_chan.dropped();
  switch (why) {
    case zark_chan::drop::auth:
      m_drop_log.log(m_log, 1, k_code_auth, throttle_key(),
                     "VELEC_00402: Dropped a datagram of %zu bytes that failed authentication "
                     "(%llu so far).",
                     size, static_cast<unsigned long long>(c.auth));
      break;
    case zark_chan::drop::duplicate:
      m_drop_log.log(m_log, 1, k_code_duplicate, throttle_key(),
                     "VELEC_00403: Dropped a replayed datagram (%llu so far).",
                     static_cast<unsigned long long>(c.duplicate));
      break;
    case zark_chan::drop::too_old:
      m_drop_log.log(m_log, 1, k_code_too_old, throttle_key(),
                     "VELEC_00404: Dropped a datagram behind the replay window (%llu so far).",
                     static_cast<unsigned long long>(c.too_old));
      break;
    case zark_chan::drop::malformed:
      m_drop_log.log(m_log, 1, k_code_malformed, throttle_key(),
                     "VELEC_00405: Dropped a datagram of %zu bytes, too short to be sealed "
                     "(%llu so far).",
                     size, static_cast<unsigned long long>(c.malformed));
      break;
    case zark_chan::drop::none:
    case zark_chan::drop::closed:
      break;  // the session is ending
  }
}

void zark_peer_juice::on_state_changed(zark_ice_agent *agent, int state, void *user) {
  auto *self = static_cast<zark_peer_juice *>(user);
  if (self->m_config.cb_state_changed)
    self->m_config.cb_state_changed(agent, state, self->m_config.user_ptr);
}

void zark_peer_juice::on_candidate(zark_ice_agent *agent, const char *sdp, void *user) {
  auto *self = static_cast<zark_peer_juice *>(user);
  if (self->m_config.cb_candidate) self->m_config.cb_candidate(agent, sdp, self->m_config.user_ptr);
}

void zark_peer_juice::on_gathering_done(zark_ice_agent *agent, void *user) {
  auto *self = static_cast<zark_peer_juice *>(user);
  if (self->m_config.cb_gathering_done)
    self->m_config.cb_gathering_done(agent, self->m_config.user_ptr);
}

void zark_peer_juice::on_recv(zark_ice_agent *agent, const char *data, size_t size, void *user) {
  g_role_ice.assert_held();
  static_cast<zark_peer_juice *>(user)->receive(agent, data, size);
}

void zark_peer_juice::on_recv_batch_done(zark_ice_agent *agent, void *user) {
  g_role_ice.assert_held();
  auto *self = static_cast<zark_peer_juice *>(user);
  if (self->m_config.cb_recv_batch_done)
    self->m_config.cb_recv_batch_done(agent, self->m_config.user_ptr);
}

}  // namespace vel
