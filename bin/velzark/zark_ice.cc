/*
 * zark_ice: the ICE transport over libnice (see zark_ice.h for the states and
 * the role rule).
 *
 * Threads: the library thread (zark_ice_loop) serves every agent. Calls that
 * change an agent run there (the caller waits), so libnice emits its signals,
 * and our callbacks run, only on that thread; a signal that libnice happens
 * to emit on another thread is posted over to it. send(), send_batch(),
 * state() and role() run on the caller's thread (libnice locks the agent
 * itself; sends on a plain UDP pair skip libnice and its lock, see
 * zark_ice_direct.h). Received datagrams arrive on the library thread, and so
 * does the end of their run (zark_ice_loop's batch end).
 */
#include "zark_ice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vaddrinfo.h"
#include "vlck.h"
#include "vprintable.h"
#include "zark_ice_direct.h"
#include "zark_ice_liblog.h"
#include "zark_ice_loop.h"
#include "zark_ice_sdp.h"

namespace vel {

namespace {

// Port of a STUN or TURN server given without one.
constexpr uint16_t k_default_stun_port = 3478;

// Peer text for a log line: cut short, control characters shown as '?'.
std::string printable(std::string_view text) { return VPRINTABLE(text, 200); }

// The receive buffer of a selected plain pair's socket. A peer that sends
// runs of datagrams cut by its kernel (zark_ice_direct.h) delivers up to 64
// of them at once; the system's default buffer holds about 90 of the
// tunnel's datagrams, so two such runs in a row would already drop.
constexpr int k_pair_receive_buffer = 4 << 20;  // bytes

// As root the system's limit for unprivileged sockets does not apply; else
// the buffer grows as far as that limit lets it.
void widen_receive_buffer(int fd) {
  int size = k_pair_receive_buffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

/* ---- Addresses ---------------------------------------------------------- */

std::string numeric_host(const struct sockaddr *sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

// libnice takes STUN and TURN servers only as numeric addresses. IPv4 is
// preferred: most peers have no IPv6 path to the servers.
std::string resolve_server(const char *what, const std::string &host) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    zark_ice_log(ZARK_ICE_LOG_WARN, "%s server %s does not resolve: %s", what, host.c_str(),
                 gai_strerror(rc));
    return {};
  }
  vaddrinfo_ptr owner(found);
  const struct addrinfo *pick = nullptr;
  for (const struct addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    zark_ice_log(ZARK_ICE_LOG_WARN, "%s server %s has no IP address", what, host.c_str());
    return {};
  }
  std::string ip = numeric_host(pick->ai_addr, pick->ai_addrlen);
  zark_ice_log(ZARK_ICE_LOG_DEBUG, "%s server %s is %s", what, host.c_str(), ip.c_str());
  return ip;
}

bool has_prefix_in(const std::string &name, const std::vector<std::string> &prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string &p) {
    return !p.empty() && name.compare(0, p.size(), p) == 0;
  });
}

// The addresses host candidates are made from. Listing them ourselves keeps
// libnice away from the tunnel device, whose address must never reach a peer.
std::vector<std::string> usable_local_addresses(const zark_ice_config &config) {
  std::vector<std::string> out;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    zark_ice_log(ZARK_ICE_LOG_ERROR, "getifaddrs() failed: %d %s", errno, strerror(errno));
    return out;
  }
  std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (const struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (!(ifa->ifa_flags & IFF_UP)) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) && !config.allow_loopback) continue;
    if (has_prefix_in(ifa->ifa_name, config.excluded_interface_prefixes)) continue;
    socklen_t len = sizeof(struct sockaddr_in);
    if (family == AF_INET6) {
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(ifa->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;  // needs a scope a peer lacks
      len = sizeof(struct sockaddr_in6);
    }
    std::string ip = numeric_host(ifa->ifa_addr, len);
    if (ip.empty()) continue;
    if (std::find(config.excluded_addresses.begin(), config.excluded_addresses.end(), ip) !=
        config.excluded_addresses.end())
      continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

std::string address_text(const NiceAddress &addr) {
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&addr, ip);
  return ip;
}

std::string endpoint_text(const NiceAddress &addr) {
  std::string ip = address_text(addr);
  std::string port = std::to_string(nice_address_get_port(&addr));
  if (nice_address_ip_version(&addr) == 6) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

std::string candidate_line(const NiceCandidate &c) {
  zark_ice_candidate out;
  out.foundation = c.foundation;
  out.priority = c.priority;
  out.address = address_text(c.addr);
  out.port = static_cast<uint16_t>(nice_address_get_port(&c.addr));
  switch (c.type) {
    case NICE_CANDIDATE_TYPE_HOST:
      out.type = zark_ice_candidate_type::host;
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      out.type = zark_ice_candidate_type::srflx;
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      out.type = zark_ice_candidate_type::prflx;
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      out.type = zark_ice_candidate_type::relay;
      break;
  }
  return zark_ice_format_candidate(out);
}

int map_state(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED:
      return ZARK_ICE_STATE_DISCONNECTED;
    case NICE_COMPONENT_STATE_GATHERING:
      return ZARK_ICE_STATE_GATHERING;
    case NICE_COMPONENT_STATE_CONNECTING:
      return ZARK_ICE_STATE_CONNECTING;
    case NICE_COMPONENT_STATE_CONNECTED:
      return ZARK_ICE_STATE_CONNECTED;
    case NICE_COMPONENT_STATE_READY:
      return ZARK_ICE_STATE_COMPLETED;
    case NICE_COMPONENT_STATE_FAILED:
      return ZARK_ICE_STATE_FAILED;
    default:
      return ZARK_ICE_STATE_DISCONNECTED;
  }
}

void set_bool_property(NiceAgent *agent, const char *name, gboolean value) {
  // "upnp" exists only when libnice was built with it.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), name) != nullptr)
    g_object_set(agent, name, value, nullptr);
}

struct candidate_list_free {
  void operator()(GSList *list) const {
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
};
using candidate_list = std::unique_ptr<GSList, candidate_list_free>;

}  // namespace

/* ---- The agent ---------------------------------------------------------- */

struct zark_ice_agent::impl {
  zark_ice_agent *owner = nullptr;
  zark_ice_config config;
  std::vector<std::string> local_addresses;
  std::string stun_ip;
  std::string turn_ip;

  // Made by open() on the library thread before create() hands the agent
  // out, cleared by close() there once no caller is left; in between any
  // thread reads them (libnice locks the agent itself).
  NiceAgent *agent = nullptr;
  guint stream_id = 0;
  std::vector<gulong> handlers GUARDED_BY(g_role_ice);
  // Cleared when the agent closes; work posted earlier checks it first.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  mutable vlck_mutex mu;
  std::vector<std::string> local_candidates GUARDED_BY(mu);
  bool local_gathering_done GUARDED_BY(mu) = false;
  zark_ice_role role GUARDED_BY(mu) = ZARK_ICE_ROLE_UNDECIDED;

  std::atomic<bool> completed{false};                    // reached completed once; sends may go
  bool recv_batch_armed GUARDED_BY(g_role_ice) = false;  // a batch end is queued

  // The selected pair's direct send (zark_ice_direct.h). None while no pair
  // is selected, the pair is relayed or the connection failed; sends then go
  // through libnice.
  mutable vlck_mutex route_mu;
  std::shared_ptr<const zark_ice_direct_route> route GUARDED_BY(route_mu);

  bool open() REQUIRES(g_role_ice);
  // Nothing of this object is used once it has returned; libnice finishes
  // the close later (on_agent_closed).
  void close() REQUIRES(g_role_ice);
  static void on_agent_closed(GObject *agent, GAsyncResult *result, gpointer data);
  static void drop_datagram(NiceAgent *, guint, guint, guint, gchar *, gpointer) {}
  // Takes the route from the selected pair anew.
  void refresh_route() REQUIRES(g_role_ice);
  std::shared_ptr<const zark_ice_direct_route> current_route() const {
    vlck_guard lock(route_mu);
    return route;
  }
  // One slice through libnice: how many went (0 when the socket's buffer is
  // full), or ZARK_ICE_ERR_FAILED when libnice refused.
  int send_slice_nonblocking(const zark_packet *slice, size_t n);
  void decide_role(zark_ice_role wanted);
  int parse_remote_candidate(const std::string &line, NiceCandidate **out);

  // Runs fn on the library thread: now when already there, else posted.
  void on_library_thread(std::function<void(impl *)> fn) {
    if (zark_ice_loop::get().on_thread()) {
      fn(this);
      return;
    }
    post(std::move(fn));
  }
  void post(std::function<void(impl *)> fn) {
    zark_ice_loop::get().post([alive = alive, self = this, fn = std::move(fn)] {
      if (*alive) fn(self);
    });
  }

  void local_candidate(const std::string &line) REQUIRES(g_role_ice) {
    {
      vlck_guard lock(mu);
      local_candidates.push_back(line);
    }
    zark_ice_log(ZARK_ICE_LOG_DEBUG, "Local candidate: %s", line.c_str());
    if (config.cb_candidate != nullptr) config.cb_candidate(owner, line.c_str(), config.user_ptr);
  }
  void gathering_done() REQUIRES(g_role_ice) {
    {
      vlck_guard lock(mu);
      local_gathering_done = true;
    }
    zark_ice_log(ZARK_ICE_LOG_DEBUG, "Local gathering done");
    if (config.cb_gathering_done != nullptr) config.cb_gathering_done(owner, config.user_ptr);
  }
  void state_changed(int state) REQUIRES(g_role_ice) {
    if (state == ZARK_ICE_STATE_COMPLETED) completed = true;
    refresh_route();
    zark_ice_log(ZARK_ICE_LOG_DEBUG, "Agent state: %s", zark_ice_state_name(state));
    if (config.cb_state_changed != nullptr) config.cb_state_changed(owner, state, config.user_ptr);
  }

  static void on_new_candidate(NiceAgent *, NiceCandidate *c, gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (c->stream_id != self->stream_id || c->component_id != 1) return;
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    if (c->type == NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) return;  // learnt in checks, not signalled
    std::string line = candidate_line(*c);
    self->on_library_thread([line](impl *p) {
      g_role_ice.assert_held();
      p->local_candidate(line);
    });
  }
  static void on_gathering_done(NiceAgent *, guint stream_id, gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (stream_id != self->stream_id) return;
    self->on_library_thread([](impl *p) {
      g_role_ice.assert_held();
      p->gathering_done();
    });
  }
  static void on_selected_pair(NiceAgent *, guint stream_id, guint component_id, NiceCandidate *,
                               NiceCandidate *, gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (stream_id != self->stream_id || component_id != 1) return;
    self->on_library_thread([](impl *p) {
      g_role_ice.assert_held();
      p->refresh_route();
    });
  }
  static void on_state_changed(NiceAgent *, guint stream_id, guint component_id, guint state,
                               gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (stream_id != self->stream_id || component_id != 1) return;
    int mapped = map_state(state);
    self->on_library_thread([mapped](impl *p) {
      g_role_ice.assert_held();
      p->state_changed(mapped);
    });
  }
  static void on_recv(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data) {
    g_role_ice.assert_held();
    auto *self = static_cast<impl *>(data);
    let_socket_source_recurse();
    if (self->config.cb_recv != nullptr)
      self->config.cb_recv(self->owner, buf, len, self->config.user_ptr);
    if (self->config.cb_recv_batch_done != nullptr && !self->recv_batch_armed) {
      self->recv_batch_armed = true;
      zark_ice_loop::get().at_batch_end(on_recv_batch_end, self);
    }
  }
  // GLib takes a dispatched source's descriptors out of the poll set and
  // puts them back afterwards, and each step wakes the loop: two eventfd
  // writes, one more poll and a read for every datagram. A source that may
  // recurse skips that; nothing runs the loop from inside these callbacks,
  // so the socket's source never recurses in fact. The flag is looked at
  // only when the next dispatch starts.
  static void let_socket_source_recurse() {
    GSource *source = g_main_current_source();
    if (source != nullptr && !g_source_get_can_recurse(source))
      g_source_set_can_recurse(source, TRUE);
  }
  static void on_recv_batch_end(void *data) {
    g_role_ice.assert_held();
    auto *self = static_cast<impl *>(data);
    self->recv_batch_armed = false;
    self->config.cb_recv_batch_done(self->owner, self->config.user_ptr);
  }
};

bool zark_ice_agent::impl::open() {
  GMainContext *ctx = zark_ice_loop::get().context();
  // Regular nomination: the controlling side nominates once its checks have
  // settled, as peers of every build expect. Trickle: a failure is not
  // final while the peer may still send candidates.
  agent = nice_agent_new_full(
      ctx, NICE_COMPATIBILITY_RFC5245,
      NiceAgentOption(NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_ICE_TRICKLE));
  if (agent == nullptr) {
    zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_new_full() failed.");
    return false;
  }
  set_bool_property(agent, "ice-udp", TRUE);
  set_bool_property(agent, "ice-tcp", FALSE);  // peers speak UDP only
  set_bool_property(agent, "upnp", FALSE);
  set_bool_property(agent, "force-relay", FALSE);
  if (!stun_ip.empty()) {
    guint port = config.stun_server_port != 0 ? config.stun_server_port : k_default_stun_port;
    g_object_set(agent, "stun-server", stun_ip.c_str(), "stun-server-port", port, nullptr);
  }
  for (const std::string &ip : local_addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, ip.c_str()) ||
        !nice_agent_add_local_address(agent, &addr))
      zark_ice_log(ZARK_ICE_LOG_WARN, "Local address %s not usable", ip.c_str());
  }
  stream_id = nice_agent_add_stream(agent, 1);
  if (stream_id == 0) {
    zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_add_stream() failed.");
    return false;
  }
  if (!turn_ip.empty()) {
    const zark_ice_turn_server &turn = config.turn_server;
    guint port = turn.port != 0 ? turn.port : k_default_stun_port;
    if (!nice_agent_set_relay_info(agent, stream_id, 1, turn_ip.c_str(), port,
                                   turn.username.c_str(), turn.password.c_str(),
                                   NICE_RELAY_TYPE_TURN_UDP))
      zark_ice_log(ZARK_ICE_LOG_WARN, "TURN server %s:%u refused by the agent", turn_ip.c_str(),
                   port);
  }
  if (!nice_agent_attach_recv(agent, stream_id, 1, ctx, on_recv, this)) {
    zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_attach_recv() failed.");
    return false;
  }
  handlers.push_back(
      g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), this));
  handlers.push_back(
      g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), this));
  handlers.push_back(
      g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), this));
  handlers.push_back(
      g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected_pair), this));
  return true;
}

void zark_ice_agent::impl::close() {
  *alive = false;
  zark_ice_loop::get().cancel_batch_end(this);
  {
    vlck_guard lock(route_mu);
    route.reset();
  }
  if (agent == nullptr) return;
  for (gulong id : handlers) g_signal_handler_disconnect(agent, id);
  handlers.clear();
  zark_ice_loop &loop = zark_ice_loop::get();
  if (stream_id != 0) {
    // Datagrams still come until the agent goes; libnice reads the stream's
    // sockets only while someone takes them, and the TURN server's answers
    // to the close arrive there too.
    nice_agent_attach_recv(agent, stream_id, 1, loop.context(), drop_datagram, nullptr);
    bool gathered;
    {
      vlck_guard lock(mu);
      gathered = local_gathering_done;
    }
    // While gathering, an allocation could still be granted after the close
    // has looked for allocations, and the close would wait for it without
    // end: removing the stream ends the gathering first. libnice then no longer
    // reads the TURN server's answers, so such a close ends only when its
    // deallocation times out.
    if (!gathered) nice_agent_remove_stream(agent, stream_id);
  }
  if (!loop.on_thread()) {
    // The loop has ended (process exit): nothing would finish a close.
    g_object_unref(agent);
    agent = nullptr;
    return;
  }
  // An agent released with TURN allocations left blocks on them (and
  // libnice says so); the close deallocates them first and hands our
  // reference to its callback on this thread.
  loop.close_began();
  nice_agent_close_async(agent, on_agent_closed, &loop);
  agent = nullptr;
}

void zark_ice_agent::impl::on_agent_closed(GObject *agent, GAsyncResult *, gpointer data) {
  g_role_ice.assert_held();
  g_object_unref(agent);
  static_cast<zark_ice_loop *>(data)->close_ended();
}

void zark_ice_agent::impl::decide_role(zark_ice_role wanted) {
  {
    vlck_guard lock(mu);
    if (role != ZARK_ICE_ROLE_UNDECIDED) return;
    role = wanted;
  }
  // libnice starts out controlling; a client left so would fight the exit
  // node over the role on every connection.
  g_object_set(agent, "controlling-mode", wanted == ZARK_ICE_ROLE_CONTROLLING, nullptr);
}

int zark_ice_agent::impl::parse_remote_candidate(const std::string &line, NiceCandidate **out) {
  // libnice trips over TCP lines without a tcptype; we use none of them.
  if (!zark_ice_candidate_is_udp(line)) {
    zark_ice_log(ZARK_ICE_LOG_DEBUG, "Remote candidate skipped: %s", printable(line).c_str());
    return ZARK_ICE_ERR_IGNORED;
  }
  NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, line.c_str());
  if (c == nullptr) {
    zark_ice_log(ZARK_ICE_LOG_WARN, "Remote candidate not understood: %s", printable(line).c_str());
    return ZARK_ICE_ERR_INVALID;
  }
  if (c->component_id != 1 || c->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
    zark_ice_log(ZARK_ICE_LOG_DEBUG, "Remote candidate skipped: %s", printable(line).c_str());
    nice_candidate_free(c);
    return ZARK_ICE_ERR_IGNORED;
  }
  *out = c;
  return ZARK_ICE_OK;
}

void zark_ice_agent::impl::refresh_route() {
  std::shared_ptr<const zark_ice_direct_route> fresh;
  NiceCandidate *local = nullptr, *remote = nullptr;
  if (agent != nullptr && stream_id != 0 &&
      nice_agent_get_component_state(agent, stream_id, 1) != NICE_COMPONENT_STATE_FAILED &&
      nice_agent_get_selected_pair(agent, stream_id, 1, &local, &remote) &&
      local->type != NICE_CANDIDATE_TYPE_RELAYED) {
    if (GSocket *socket = nice_agent_get_selected_socket(agent, stream_id, 1)) {
      struct sockaddr_storage to {};
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<struct sockaddr *>(&to));
      // Without a route, libnice sends (as before).
      fresh = zark_ice_direct_route::open(g_socket_get_fd(socket),
                                          reinterpret_cast<const struct sockaddr *>(&to));
      if (fresh) widen_receive_buffer(fresh->fd());
      g_object_unref(socket);
    }
  }
  vlck_guard lock(route_mu);
  route = std::move(fresh);
}

int zark_ice_agent::impl::send_slice_nonblocking(const zark_packet *slice, size_t n) {
  GOutputVector vectors[k_zark_ice_send_batch_max];
  NiceOutputMessage messages[k_zark_ice_send_batch_max];
  for (size_t j = 0; j < n; j++) {
    vectors[j] = {slice[j].data, slice[j].size};
    messages[j] = {&vectors[j], 1};
  }
  GError *error = nullptr;
  gint rc = nice_agent_send_messages_nonblocking(agent, stream_id, 1, messages, guint(n), nullptr,
                                                 &error);
  if (rc >= 0) return rc;
  // A full socket buffer ends the batch like a short count; anything else
  // is a refusal.
  bool full = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
  g_clear_error(&error);
  return full ? 0 : ZARK_ICE_ERR_FAILED;
}

zark_ice_agent::zark_ice_agent(std::unique_ptr<impl> p) : m_impl(std::move(p)) {}

zark_ice_agent::~zark_ice_agent() {
  impl *p = m_impl.get();
  zark_ice_loop::get().run([p] {
    g_role_ice.assert_held();
    p->close();
  });
}

std::unique_ptr<zark_ice_agent> zark_ice_agent::create(const zark_ice_config &config) {
  zark_ice_install_log_bridge();
  auto p = std::make_unique<impl>();
  p->config = config;
  if (!config.stun_server_host.empty())
    p->stun_ip = resolve_server("STUN", config.stun_server_host);
  // An empty TURN host is a configuration without relay, not an error.
  if (!config.turn_server.host.empty())
    p->turn_ip = resolve_server("TURN", config.turn_server.host);
  p->local_addresses = usable_local_addresses(config);
  if (p->local_addresses.empty())
    zark_ice_log(ZARK_ICE_LOG_WARN, "No usable local address: the agent will have no candidates");

  std::unique_ptr<zark_ice_agent> a(new zark_ice_agent(std::move(p)));
  impl *q = a->m_impl.get();
  q->owner = a.get();
  bool opened = false;
  zark_ice_loop::get().run([q, &opened] {
    g_role_ice.assert_held();
    opened = q->open();
  });
  if (!opened) return nullptr;  // the destructor closes what was opened
  return a;
}

int zark_ice_agent::get_local_description(std::string *out) {
  impl *p = m_impl.get();
  zark_ice_description d;
  bool ok = false;
  zark_ice_loop::get().run([&] {
    p->decide_role(ZARK_ICE_ROLE_CONTROLLING);
    gchar *ufrag = nullptr, *pwd = nullptr;
    if (!nice_agent_get_local_credentials(p->agent, p->stream_id, &ufrag, &pwd)) return;
    d.ufrag = ufrag;
    d.pwd = pwd;
    g_free(ufrag);
    g_free(pwd);
    vlck_guard lock(p->mu);
    d.candidates = p->local_candidates;
    d.gathering_done = p->local_gathering_done;
    ok = true;
  });
  if (!ok) {
    zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_get_local_credentials() failed.");
    return ZARK_ICE_ERR_FAILED;
  }
  *out = zark_ice_format_description(d);
  return ZARK_ICE_OK;
}

int zark_ice_agent::set_remote_description(std::string_view sdp) {
  zark_ice_description d;
  if (!zark_ice_parse_description(sdp, &d)) {
    zark_ice_log(ZARK_ICE_LOG_WARN, "Remote description without a valid ice-ufrag and ice-pwd");
    return ZARK_ICE_ERR_INVALID;
  }
  impl *p = m_impl.get();
  int rc = ZARK_ICE_OK;
  zark_ice_loop::get().run([&] {
    p->decide_role(ZARK_ICE_ROLE_CONTROLLED);
    if (!nice_agent_set_remote_credentials(p->agent, p->stream_id, d.ufrag.c_str(),
                                           d.pwd.c_str())) {
      zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_set_remote_credentials() failed.");
      rc = ZARK_ICE_ERR_FAILED;
      return;
    }
    // A candidate we cannot use does not spoil the others.
    candidate_list list;
    for (const std::string &text : d.candidates) {
      std::optional<std::string> line = zark_ice_candidate_line(text);
      if (!line) {
        zark_ice_log(ZARK_ICE_LOG_WARN, "Remote candidate not understood: %s",
                     printable(text).c_str());
        continue;
      }
      NiceCandidate *c = nullptr;
      if (p->parse_remote_candidate(*line, &c) == ZARK_ICE_OK)
        list.reset(g_slist_append(list.release(), c));
    }
    if (list && nice_agent_set_remote_candidates(p->agent, p->stream_id, 1, list.get()) < 0) {
      zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_set_remote_candidates() failed.");
      rc = ZARK_ICE_ERR_FAILED;
      return;
    }
    if (d.gathering_done) nice_agent_peer_candidate_gathering_done(p->agent, p->stream_id);
  });
  return rc;
}

int zark_ice_agent::gather() {
  impl *p = m_impl.get();
  int rc = ZARK_ICE_OK;
  zark_ice_loop::get().run([&] {
    if (p->local_addresses.empty()) {
      // Without listed addresses libnice would take every interface, the
      // tunnel's too; there is nothing to gather, so just say so.
      p->post([](impl *q) {
        g_role_ice.assert_held();
        q->gathering_done();
      });
      return;
    }
    if (!nice_agent_gather_candidates(p->agent, p->stream_id)) {
      zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_gather_candidates() failed.");
      rc = ZARK_ICE_ERR_FAILED;
    }
  });
  return rc;
}

int zark_ice_agent::add_remote_candidate(std::string_view sdp) {
  if (zark_ice_is_end_of_candidates(sdp)) return remote_gathering_done();
  std::optional<std::string> line = zark_ice_candidate_line(sdp);
  if (!line) {
    zark_ice_log(ZARK_ICE_LOG_WARN, "Not a candidate line: %s", printable(sdp).c_str());
    return ZARK_ICE_ERR_INVALID;
  }
  impl *p = m_impl.get();
  int rc = ZARK_ICE_OK;
  zark_ice_loop::get().run([&] {
    NiceCandidate *c = nullptr;
    rc = p->parse_remote_candidate(*line, &c);
    if (rc != ZARK_ICE_OK) return;
    candidate_list list(g_slist_append(nullptr, c));
    if (nice_agent_set_remote_candidates(p->agent, p->stream_id, 1, list.get()) < 0) {
      zark_ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_set_remote_candidates() failed.");
      rc = ZARK_ICE_ERR_FAILED;
    }
  });
  return rc;
}

int zark_ice_agent::remote_gathering_done() {
  impl *p = m_impl.get();
  bool ok = false;
  zark_ice_loop::get().run(
      [&] { ok = nice_agent_peer_candidate_gathering_done(p->agent, p->stream_id); });
  return ok ? ZARK_ICE_OK : ZARK_ICE_ERR_FAILED;
}

int zark_ice_agent::state() const {
  int state = map_state(nice_agent_get_component_state(m_impl->agent, m_impl->stream_id, 1));
  if (state == ZARK_ICE_STATE_COMPLETED) m_impl->completed = true;
  return state;
}

zark_ice_role zark_ice_agent::role() const {
  {
    vlck_guard lock(m_impl->mu);
    if (m_impl->role == ZARK_ICE_ROLE_UNDECIDED) return ZARK_ICE_ROLE_UNDECIDED;
  }
  gboolean controlling = FALSE;
  g_object_get(m_impl->agent, "controlling-mode", &controlling, nullptr);
  return controlling ? ZARK_ICE_ROLE_CONTROLLING : ZARK_ICE_ROLE_CONTROLLED;
}

int zark_ice_agent::send(const char *data, size_t size) {
  if (data == nullptr && size != 0) return ZARK_ICE_ERR_INVALID;
  if (size > k_zark_ice_max_datagram) return ZARK_ICE_ERR_TOO_LARGE;
  if (!m_impl->completed.load()) return ZARK_ICE_ERR_NOT_READY;
  if (auto r = m_impl->current_route()) {
    const zark_packet one{data, size};
    return r->send(&one, 1) == 1 ? ZARK_ICE_OK : ZARK_ICE_ERR_FAILED;
  }
  gint sent = nice_agent_send(m_impl->agent, m_impl->stream_id, 1, guint(size), data);
  if (sent < 0 || size_t(sent) != size) return ZARK_ICE_ERR_FAILED;
  return ZARK_ICE_OK;
}

int zark_ice_agent::send_batch(const zark_packet *datagrams, size_t count) {
  if (count == 0) return 0;
  if (datagrams == nullptr || count > INT_MAX) return ZARK_ICE_ERR_INVALID;
  for (size_t i = 0; i < count; i++) {
    if (datagrams[i].data == nullptr && datagrams[i].size != 0) return ZARK_ICE_ERR_INVALID;
    if (datagrams[i].size > k_zark_ice_max_datagram) return ZARK_ICE_ERR_TOO_LARGE;
  }
  if (!m_impl->completed.load()) return ZARK_ICE_ERR_NOT_READY;
  if (auto r = m_impl->current_route()) return r->send(datagrams, count);
  return zark_send_slices(datagrams, count, k_zark_ice_send_batch_max,
                          [this](const zark_packet *slice, size_t n) {
                            return m_impl->send_slice_nonblocking(slice, n);
                          });
}

namespace {

// Reads the selected pair on the library thread, where nothing else changes
// it (the candidates point into the agent, and the agent and stream are
// that thread's): ZARK_ICE_ERR_NOT_READY while there is none.
template <typename Impl, typename Read>
int read_selected_pair(const Impl *p, const Read &read) {
  bool ok = false;
  zark_ice_loop::get().run([&] {
    NiceCandidate *l = nullptr, *r = nullptr;
    if (!nice_agent_get_selected_pair(p->agent, p->stream_id, 1, &l, &r)) return;
    read(*l, *r);
    ok = true;
  });
  return ok ? ZARK_ICE_OK : ZARK_ICE_ERR_NOT_READY;
}

}  // namespace

int zark_ice_agent::get_selected_candidates(std::string *local, std::string *remote) const {
  return read_selected_pair(m_impl.get(), [&](const NiceCandidate &l, const NiceCandidate &r) {
    *local = candidate_line(l);
    *remote = candidate_line(r);
  });
}

int zark_ice_agent::get_selected_addresses(std::string *local, std::string *remote) const {
  return read_selected_pair(m_impl.get(), [&](const NiceCandidate &l, const NiceCandidate &r) {
    *local = endpoint_text(l.addr);
    *remote = endpoint_text(r.addr);
  });
}

void zark_ice_at_batch_end(zark_ice_batch_end_fn fn, void *arg) {
  zark_ice_loop::get().at_batch_end(fn, arg);
}

void zark_ice_cancel_batch_end(void *arg) { zark_ice_loop::get().cancel_batch_end(arg); }

bool zark_ice_on_library_thread() { return zark_ice_loop::is_library_thread(); }

uint64_t zark_ice_receive_round() { return zark_ice_loop::poll_round(); }

void zark_ice_run_on_library_thread(const std::function<void()> &fn) {
  zark_ice_loop::get().run(fn);
}

int zark_ice_closes_under_way() { return zark_ice_loop::get().closes_under_way(); }

void zark_ice_shutdown() { zark_ice_loop::get().stop(); }

const char *zark_ice_state_name(int state) {
  switch (state) {
    case ZARK_ICE_STATE_DISCONNECTED:
      return "disconnected";
    case ZARK_ICE_STATE_GATHERING:
      return "gathering";
    case ZARK_ICE_STATE_CONNECTING:
      return "connecting";
    case ZARK_ICE_STATE_CONNECTED:
      return "connected";
    case ZARK_ICE_STATE_COMPLETED:
      return "completed";
    case ZARK_ICE_STATE_FAILED:
      return "failed";
    default:
      return "unknown";
  }
}

}  // namespace vel
