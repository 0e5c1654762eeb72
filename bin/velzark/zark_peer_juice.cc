/*
 * zark_peer_juice: the ICE half of a peer connection: the library's log
 * level, the agent, descriptions, remote candidates, state, the send gate and
 * sending (see zark_peer_juice.h for the states and the threads).
 * Threads: the role's thread makes and destroys the object and sets up the
 * agent; remote candidates come from the exchange thread; sends and batch
 * sends from the roles' data threads; the agent serialises its own calls.
 */
#include "zark_peer_juice.h"

#include <stdlib.h>
#include <string.h>

#include "vas.h"
#include "vprintable.h"
#include "vtc_log.h"
#include "zark_build.h"
#include "zark_host.h"

namespace vel {

namespace {

struct ice_level {
  int level;
  const char *name;
};

// The daemon's verbosity (0 to 4 and above) as the ICE library's level.
ice_level ice_level_for_verbosity(unsigned verbose) {
  switch (verbose) {
    case 0:
      return {ZARK_ICE_LOG_ERROR, "ERROR"};
    case 1:
      return {ZARK_ICE_LOG_WARN, "WARN"};
    case 2:
      return {ZARK_ICE_LOG_INFO, "INFO"};
    case 3:
      return {ZARK_ICE_LOG_DEBUG, "DEBUG"};
    default:
      return {ZARK_ICE_LOG_VERBOSE, "VERBOSE"};
  }
}

}  // namespace

zark_channel_env zark_channel_env_parse(const char *value) {
  if (value == nullptr || *value == '\0') return zark_channel_env::usual;
  if (strcmp(value, "plain") == 0) return zark_channel_env::plain;
  return zark_channel_env::unknown;
}

bool zark_channel_env_offers_key(vtc_handle *log) {
  // Once per process: every session of a daemon speaks alike, and a bad value
  // is said once, not per session.
  static const bool offers = [log] {
    const char *value = getenv("VELZARK_CHANNEL");
    switch (zark_channel_env_parse(value)) {
      case zark_channel_env::plain:
        vtc_log(log, 2, "VELZARK_CHANNEL=plain: no key is announced; channels stay plain.");
        return false;
      case zark_channel_env::unknown:
        vtc_log(log, 1,
                "VELEC_00620: VELZARK_CHANNEL=\"%s\" is ignored (only \"plain\" is known); "
                "channels are encrypted when the peer announces a key.",
                VPRINTABLE(value, 64).c_str());
        return true;
      case zark_channel_env::usual:
        break;
    }
    return true;
  }();
  return offers;
}

zark_peer_juice::zark_peer_juice(std::stop_token stop)
    : m_api_server(ZARK_SIGNAL_SERVER),
      m_stop(std::move(stop)),
      m_log(vtc_logopen("peer_juice", nullptr)) {
  AN(m_log);
  m_offer_key = zark_channel_env_offers_key(m_log);
  m_route_del_host = [log = m_log](const std::string &host) { (void)route_del_host(log, host); };
  ice_level level = ice_level_for_verbosity(vtc_verbose);
  zark_ice_set_log_level(level.level);
  vtc_log(m_log, 2, "libjuice verbose level: %s", level.name);
}

zark_peer_juice::~zark_peer_juice() {
  m_agent.reset();  // waits out a running callback; none runs afterwards
  vtc_logclose(m_log);
}

int zark_peer_juice::create_agent() {
  AZ(m_agent.get());  // one agent per session
  m_config.cb_recv_batch_done = m_recv_batch_done;
  // m_config keeps the role's callbacks; the agent calls ours, which pass
  // every datagram through the channel first.
  zark_ice_config agent_config = m_config;
  agent_config.cb_state_changed = on_state_changed;
  agent_config.cb_candidate = on_candidate;
  agent_config.cb_gathering_done = on_gathering_done;
  agent_config.cb_recv = on_recv;
  agent_config.cb_recv_batch_done = m_recv_batch_done ? on_recv_batch_done : nullptr;
  agent_config.user_ptr = this;
  if (m_agent_adjust) m_agent_adjust(agent_config);
  m_agent = zark_ice_agent::create(agent_config);
  if (!m_agent) {
    vtc_log(m_log, 1, "VELEC_00169: juice_create() failed.");
    return -1;
  }
  return 0;
}

std::string zark_peer_juice::get_local_description() {
  AN(m_agent.get());
  std::string sdp;
  AZ(m_agent->get_local_description(&sdp));
  if (m_offer_key && !m_keypair && m_chan.state() == zark_chan::mode::plain) {
    auto pair = std::make_unique<zark_chan_keypair>();
    if (pair->generate() == 0)
      m_keypair = std::move(pair);
    else
      vtc_log(m_log, 0, "VELEC_00408: No key could be made; this session offers no encryption.");
  }
  // One session, one key: a description taken again carries the same line.
  if (m_keypair) sdp += zark_chan_key_line(m_keypair->pub()) + "\r\n";
  m_local_description = sdp;
  return sdp;
}

int zark_peer_juice::set_remote_description(const std::string &sdp) {
  AN(m_agent.get());
  m_remote_description = sdp;
  m_remote_key = zark_chan_find_key(sdp);
  int rc = m_agent->set_remote_description(sdp);
  if (rc != ZARK_ICE_OK) {
    vtc_log(m_log, 0, "VELEC_00233: The remote description was refused: %d", rc);
    return -1;
  }
  return 0;
}

int zark_peer_juice::gather() {
  AN(m_agent.get());
  int rc = m_agent->gather();
  if (rc != ZARK_ICE_OK) {
    vtc_log(m_log, 0, "VELEC_00234: Candidate gathering did not start: %d", rc);
    return -1;
  }
  return 0;
}

void zark_peer_juice::add_remote_candidate(const std::string &sdp) {
  AN(m_agent.get());
  (void)m_agent->add_remote_candidate(sdp);  // the agent logs what it refuses
}

void zark_peer_juice::remote_gathering_done() {
  AN(m_agent.get());
  (void)m_agent->remote_gathering_done();
}

int zark_peer_juice::state() const {
  return m_agent ? m_agent->state() : ZARK_ICE_STATE_DISCONNECTED;
}

int zark_peer_juice::send_datagram(const char *data, int len) {
  int rc =
      (m_agent && len >= 0) ? m_agent->send(data, static_cast<size_t>(len)) : ZARK_ICE_ERR_INVALID;
  if (rc != ZARK_ICE_OK) {
    vtc_log(m_log, 0, "VELEC_00045: juice_send() failed: %d (buflen %d)", rc, len);
    return -1;
  }
  return 0;
}

int zark_peer_juice::send_when_ready(struct vtc_handle *role_log, const char *data, int len) {
  if (!ready()) {
    vtc_log(role_log, 2, "Not ready to send yet.");
    return -1;
  }
  return send(data, len);
}

int zark_peer_juice::send_datagrams(const zark_packet *datagrams, int count) {
  if (count <= 0) return count == 0 ? 0 : -1;
  int rc =
      m_agent ? m_agent->send_batch(datagrams, static_cast<size_t>(count)) : ZARK_ICE_ERR_INVALID;
  if (rc < 0) {
    vtc_log(m_log, 0, "VELEC_00045: juice_send() failed: %d (buflen %zu)", rc,
            datagrams != nullptr ? datagrams[0].size : size_t(0));
    return -1;
  }
  if (rc < count)
    vtc_log(m_log, 0, "VELEC_00045: juice_send() failed: %d (buflen %zu)", ZARK_ICE_ERR_FAILED,
            datagrams[rc].size);
  return rc;
}

int zark_peer_juice::send_batch_when_ready(struct vtc_handle *role_log,
                                           const zark_packet *datagrams, int count) {
  if (!ready()) {
    vtc_log(role_log, 2, "Not ready to send yet.");
    return -1;
  }
  return send_batch(datagrams, count);
}

void zark_peer_juice::log_selected_pair() {
  AN(m_agent.get());
  std::string local;
  std::string remote;
  int rc = m_agent->get_selected_candidates(&local, &remote);
  if (rc == ZARK_ICE_OK)
    vtc_log(m_log, 2, "Selected local candidate: %s remote candidate: %s", local.c_str(),
            remote.c_str());
  else
    vtc_log(m_log, 1, "VELEC_00170: juice_get_selected_candidates() failed: %d", rc);
  rc = m_agent->get_selected_addresses(&local, &remote);
  if (rc == ZARK_ICE_OK)
    vtc_log(m_log, 2, "Selected local address: %s remote address: %s", local.c_str(),
            remote.c_str());
  else
    vtc_log(m_log, 1, "VELEC_00171: juice_get_selected_addresses() failed: %d", rc);
}

}  // namespace vel
