/*
 * zark_ice: the ICE transport over libnice (see zark_ice.h for the states and
 * the role rule).
 *
 * Threads: one library thread runs a GLib main loop on its own context for
 * every agent of the process. Calls that change an agent run there (the
 * caller waits), so libnice emits its signals, and our callbacks run, only on
 * that thread; a signal that libnice happens to emit on another thread is
 * posted over to it. send() and state() run on the caller's thread (libnice
 * locks the agent itself). The log bridge runs on whichever thread logs.
 */
#include "zark_ice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>

#include <nice/agent.h>
#include <nice/debug.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "zark_ice_sdp.h"

namespace vel {

namespace {

// Port of a STUN or TURN server given without one.
constexpr uint16_t k_default_stun_port = 3478;
// Longest library log line we format ourselves.
constexpr size_t k_log_line_max = 1024;

/* ---- Log bridge --------------------------------------------------------- */

std::atomic<zark_ice_log_cb> g_log_handler{nullptr};
std::atomic<int> g_log_level{ZARK_ICE_LOG_WARN};

void ice_emit(int level, const char *message) {
  if (level < g_log_level.load(std::memory_order_relaxed)) return;
  zark_ice_log_cb handler = g_log_handler.load();
  if (handler != nullptr)
    handler(level, message);
  else
    fprintf(stderr, "ice: %s\n", message);
}

__attribute__((format(printf, 2, 3))) void ice_log(int level, const char *fmt, ...) {
  if (level < g_log_level.load(std::memory_order_relaxed)) return;
  char line[k_log_line_max];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  ice_emit(level, line);
}

// libnice writes through GLib's log with these domains.
constexpr const char *k_nice_log_domains[] = {
    "libnice",        "libnice-verbose",   "libnice-stun",
    "libnice-socket", "libnice-pseudotcp", "libnice-pseudotcp-verbose",
};

void glib_log_bridge(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
  int level;
  if (flags & G_LOG_LEVEL_ERROR)
    level = ZARK_ICE_LOG_FATAL;
  else if (flags & G_LOG_LEVEL_CRITICAL)
    level = ZARK_ICE_LOG_ERROR;
  else if (flags & G_LOG_LEVEL_WARNING)
    level = ZARK_ICE_LOG_WARN;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
    level = ZARK_ICE_LOG_INFO;
  else if (domain != nullptr && (strstr(domain, "verbose") || strstr(domain, "stun")))
    level = ZARK_ICE_LOG_VERBOSE;  // packet-level detail
  else
    level = ZARK_ICE_LOG_DEBUG;
  ice_emit(level, message != nullptr ? message : "");
}

void install_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char *domain : k_nice_log_domains)
      g_log_set_handler(domain,
                        GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        glib_log_bridge, nullptr);
  });
}

// libnice formats its debug lines only when asked to; ask only when someone
// listens at that level, they are many.
void apply_library_debug(int level) {
  if (level <= ZARK_ICE_LOG_VERBOSE) {
    nice_debug_enable(TRUE);
  } else if (level == ZARK_ICE_LOG_DEBUG) {
    nice_debug_disable(TRUE);
    nice_debug_enable(FALSE);
  } else {
    nice_debug_disable(TRUE);
  }
}

// Peer text for a log line: cut short, control characters shown as '?'.
std::string printable(std::string_view text) {
  constexpr size_t k_max = 200;
  std::string out(text.substr(0, k_max));
  for (char &ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  if (text.size() > k_max) out += "...";
  return out;
}

/* ---- The library thread ------------------------------------------------- */

class library_thread {
 public:
  static library_thread &get() {
    static library_thread instance;
    return instance;
  }
  GMainContext *context() const { return m_context.get(); }
  bool on_thread() const { return g_main_context_is_owner(m_context.get()); }

  // Runs fn on the library thread and waits for it; inline when called
  // there (a callback calling back into an agent).
  void run(const std::function<void()> &fn) {
    if (on_thread() || !m_running.load()) {
      fn();
      return;
    }
    struct call {
      const std::function<void()> *fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } c{&fn};
    g_main_context_invoke(
        m_context.get(),
        [](gpointer data) -> gboolean {
          auto *c = static_cast<call *>(data);
          (*c->fn)();
          std::lock_guard<std::mutex> lock(c->mu);
          c->done = true;
          c->cv.notify_one();  // under the lock: c lives on the waiter's stack
          return G_SOURCE_REMOVE;
        },
        &c);
    std::unique_lock<std::mutex> lock(c.mu);
    c.cv.wait(lock, [&] { return c.done; });
  }

  // Queues fn to run later on the library thread, also when called there.
  void post(std::function<void()> fn) {
    using job = std::function<void()>;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<job *>(data))();
          return G_SOURCE_REMOVE;
        },
        new job(std::move(fn)), [](gpointer data) { delete static_cast<job *>(data); });
    g_source_attach(source, m_context.get());
    g_source_unref(source);
  }

  library_thread(const library_thread &) = delete;
  library_thread &operator=(const library_thread &) = delete;

 private:
  library_thread()
      : m_context(g_main_context_new(), g_main_context_unref),
        m_loop(g_main_loop_new(m_context.get(), FALSE), g_main_loop_unref) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    m_thread = std::thread([this, &started] {
      pthread_setname_np(pthread_self(), "ice");
      g_main_context_push_thread_default(m_context.get());
      GSource *idle = g_idle_source_new();
      g_source_set_callback(
          idle,
          [](gpointer data) -> gboolean {
            static_cast<std::promise<void> *>(data)->set_value();
            return G_SOURCE_REMOVE;
          },
          &started, nullptr);
      g_source_attach(idle, m_context.get());
      g_source_unref(idle);
      g_main_loop_run(m_loop.get());
      g_main_context_pop_thread_default(m_context.get());
    });
    // Until the loop owns the context, g_main_context_invoke would run work
    // on the caller's thread.
    running.wait();
    m_running = true;
  }

  ~library_thread() {
    m_running = false;
    g_main_loop_quit(m_loop.get());
    if (m_thread.get_id() == std::this_thread::get_id())
      m_thread.detach();  // the process exits from a callback
    else if (m_thread.joinable())
      m_thread.join();
  }

  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> m_context;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> m_loop;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
};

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
    ice_log(ZARK_ICE_LOG_WARN, "%s server %s does not resolve: %s", what, host.c_str(),
            gai_strerror(rc));
    return {};
  }
  std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  const struct addrinfo *pick = nullptr;
  for (const struct addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    ice_log(ZARK_ICE_LOG_WARN, "%s server %s has no IP address", what, host.c_str());
    return {};
  }
  std::string ip = numeric_host(pick->ai_addr, pick->ai_addrlen);
  ice_log(ZARK_ICE_LOG_DEBUG, "%s server %s is %s", what, host.c_str(), ip.c_str());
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
    ice_log(ZARK_ICE_LOG_ERROR, "getifaddrs() failed: %d %s", errno, strerror(errno));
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
    case NICE_CANDIDATE_TYPE_HOST: out.type = zark_ice_candidate_type::host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: out.type = zark_ice_candidate_type::srflx; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: out.type = zark_ice_candidate_type::prflx; break;
    case NICE_CANDIDATE_TYPE_RELAYED: out.type = zark_ice_candidate_type::relay; break;
  }
  return zark_ice_format_candidate(out);
}

int map_state(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED: return ZARK_ICE_STATE_DISCONNECTED;
    case NICE_COMPONENT_STATE_GATHERING: return ZARK_ICE_STATE_GATHERING;
    case NICE_COMPONENT_STATE_CONNECTING: return ZARK_ICE_STATE_CONNECTING;
    case NICE_COMPONENT_STATE_CONNECTED: return ZARK_ICE_STATE_CONNECTED;
    case NICE_COMPONENT_STATE_READY: return ZARK_ICE_STATE_COMPLETED;
    case NICE_COMPONENT_STATE_FAILED: return ZARK_ICE_STATE_FAILED;
    default: return ZARK_ICE_STATE_DISCONNECTED;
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

  // Library thread only.
  NiceAgent *agent = nullptr;
  guint stream_id = 0;
  std::vector<gulong> handlers;
  // Cleared when the agent closes; work posted earlier checks it first.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  mutable std::mutex mu;  // guards the three below
  std::vector<std::string> local_candidates;
  bool local_gathering_done = false;
  zark_ice_role role = ZARK_ICE_ROLE_UNDECIDED;

  std::atomic<bool> completed{false};  // reached completed once; sends may go

  bool open();
  void close();
  void decide_role(zark_ice_role wanted);
  int parse_remote_candidate(const std::string &line, NiceCandidate **out);

  // Runs fn on the library thread: now when already there, else posted.
  void on_library_thread(std::function<void(impl *)> fn) {
    if (library_thread::get().on_thread()) {
      fn(this);
      return;
    }
    post(std::move(fn));
  }
  void post(std::function<void(impl *)> fn) {
    library_thread::get().post([alive = alive, self = this, fn = std::move(fn)] {
      if (*alive) fn(self);
    });
  }

  void local_candidate(const std::string &line) {
    {
      std::lock_guard<std::mutex> lock(mu);
      local_candidates.push_back(line);
    }
    ice_log(ZARK_ICE_LOG_DEBUG, "Local candidate: %s", line.c_str());
    if (config.cb_candidate != nullptr) config.cb_candidate(owner, line.c_str(), config.user_ptr);
  }
  void gathering_done() {
    {
      std::lock_guard<std::mutex> lock(mu);
      local_gathering_done = true;
    }
    ice_log(ZARK_ICE_LOG_DEBUG, "Local gathering done");
    if (config.cb_gathering_done != nullptr) config.cb_gathering_done(owner, config.user_ptr);
  }
  void state_changed(int state) {
    if (state == ZARK_ICE_STATE_COMPLETED) completed = true;
    ice_log(ZARK_ICE_LOG_DEBUG, "Agent state: %s", zark_ice_state_name(state));
    if (config.cb_state_changed != nullptr) config.cb_state_changed(owner, state, config.user_ptr);
  }

  static void on_new_candidate(NiceAgent *, NiceCandidate *c, gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (c->stream_id != self->stream_id || c->component_id != 1) return;
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    if (c->type == NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) return;  // learnt in checks, not signalled
    std::string line = candidate_line(*c);
    self->on_library_thread([line](impl *p) { p->local_candidate(line); });
  }
  static void on_gathering_done(NiceAgent *, guint stream_id, gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (stream_id != self->stream_id) return;
    self->on_library_thread([](impl *p) { p->gathering_done(); });
  }
  static void on_state_changed(NiceAgent *, guint stream_id, guint component_id, guint state,
                               gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (stream_id != self->stream_id || component_id != 1) return;
    int mapped = map_state(state);
    self->on_library_thread([mapped](impl *p) { p->state_changed(mapped); });
  }
  static void on_recv(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data) {
    auto *self = static_cast<impl *>(data);
    if (self->config.cb_recv != nullptr)
      self->config.cb_recv(self->owner, buf, len, self->config.user_ptr);
  }
};

bool zark_ice_agent::impl::open() {
  GMainContext *ctx = library_thread::get().context();
  // Regular nomination: the controlling side nominates once its checks have
  // settled, as peers of every build expect. Trickle: a failure is not
  // final while the peer may still send candidates.
  agent = nice_agent_new_full(
      ctx, NICE_COMPATIBILITY_RFC5245,
      NiceAgentOption(NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_ICE_TRICKLE));
  if (agent == nullptr) {
    ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_new_full() failed.");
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
      ice_log(ZARK_ICE_LOG_WARN, "Local address %s not usable", ip.c_str());
  }
  stream_id = nice_agent_add_stream(agent, 1);
  if (stream_id == 0) {
    ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_add_stream() failed.");
    return false;
  }
  if (!turn_ip.empty()) {
    const zark_ice_turn_server &turn = config.turn_server;
    guint port = turn.port != 0 ? turn.port : k_default_stun_port;
    if (!nice_agent_set_relay_info(agent, stream_id, 1, turn_ip.c_str(), port,
                                   turn.username.c_str(), turn.password.c_str(),
                                   NICE_RELAY_TYPE_TURN_UDP))
      ice_log(ZARK_ICE_LOG_WARN, "TURN server %s:%u refused by the agent", turn_ip.c_str(), port);
  }
  if (!nice_agent_attach_recv(agent, stream_id, 1, ctx, on_recv, this)) {
    ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_attach_recv() failed.");
    return false;
  }
  handlers.push_back(
      g_signal_connect(agent, "new-candidate-full", G_CALLBACK(on_new_candidate), this));
  handlers.push_back(
      g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), this));
  handlers.push_back(
      g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), this));
  return true;
}

void zark_ice_agent::impl::close() {
  *alive = false;
  if (agent == nullptr) return;
  for (gulong id : handlers) g_signal_handler_disconnect(agent, id);
  handlers.clear();
  if (stream_id != 0) {
    nice_agent_attach_recv(agent, stream_id, 1, library_thread::get().context(), nullptr, nullptr);
    nice_agent_remove_stream(agent, stream_id);
  }
  g_object_unref(agent);
  agent = nullptr;
}

void zark_ice_agent::impl::decide_role(zark_ice_role wanted) {
  {
    std::lock_guard<std::mutex> lock(mu);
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
    ice_log(ZARK_ICE_LOG_DEBUG, "Remote candidate skipped: %s", printable(line).c_str());
    return ZARK_ICE_ERR_IGNORED;
  }
  NiceCandidate *c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, line.c_str());
  if (c == nullptr) {
    ice_log(ZARK_ICE_LOG_WARN, "Remote candidate not understood: %s", printable(line).c_str());
    return ZARK_ICE_ERR_INVALID;
  }
  if (c->component_id != 1 || c->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
    ice_log(ZARK_ICE_LOG_DEBUG, "Remote candidate skipped: %s", printable(line).c_str());
    nice_candidate_free(c);
    return ZARK_ICE_ERR_IGNORED;
  }
  *out = c;
  return ZARK_ICE_OK;
}

zark_ice_agent::zark_ice_agent(std::unique_ptr<impl> p) : m_impl(std::move(p)) {}

zark_ice_agent::~zark_ice_agent() {
  impl *p = m_impl.get();
  library_thread::get().run([p] { p->close(); });
}

std::unique_ptr<zark_ice_agent> zark_ice_agent::create(const zark_ice_config &config) {
  install_log_bridge();
  auto p = std::make_unique<impl>();
  p->config = config;
  if (!config.stun_server_host.empty()) p->stun_ip = resolve_server("STUN", config.stun_server_host);
  // An empty TURN host is a configuration without relay, not an error.
  if (!config.turn_server.host.empty()) p->turn_ip = resolve_server("TURN", config.turn_server.host);
  p->local_addresses = usable_local_addresses(config);
  if (p->local_addresses.empty())
    ice_log(ZARK_ICE_LOG_WARN, "No usable local address: the agent will have no candidates");

  std::unique_ptr<zark_ice_agent> a(new zark_ice_agent(std::move(p)));
  impl *q = a->m_impl.get();
  q->owner = a.get();
  bool opened = false;
  library_thread::get().run([q, &opened] { opened = q->open(); });
  if (!opened) return nullptr;  // the destructor closes what was opened
  return a;
}

int zark_ice_agent::get_local_description(std::string *out) {
  impl *p = m_impl.get();
  zark_ice_description d;
  bool ok = false;
  library_thread::get().run([&] {
    p->decide_role(ZARK_ICE_ROLE_CONTROLLING);
    gchar *ufrag = nullptr, *pwd = nullptr;
    if (!nice_agent_get_local_credentials(p->agent, p->stream_id, &ufrag, &pwd)) return;
    d.ufrag = ufrag;
    d.pwd = pwd;
    g_free(ufrag);
    g_free(pwd);
    std::lock_guard<std::mutex> lock(p->mu);
    d.candidates = p->local_candidates;
    d.gathering_done = p->local_gathering_done;
    ok = true;
  });
  if (!ok) {
    ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_get_local_credentials() failed.");
    return ZARK_ICE_ERR_FAILED;
  }
  *out = zark_ice_format_description(d);
  return ZARK_ICE_OK;
}

int zark_ice_agent::set_remote_description(std::string_view sdp) {
  zark_ice_description d;
  if (!zark_ice_parse_description(sdp, &d)) {
    ice_log(ZARK_ICE_LOG_WARN, "Remote description without a valid ice-ufrag and ice-pwd");
    return ZARK_ICE_ERR_INVALID;
  }
  impl *p = m_impl.get();
  int rc = ZARK_ICE_OK;
  library_thread::get().run([&] {
    p->decide_role(ZARK_ICE_ROLE_CONTROLLED);
    if (!nice_agent_set_remote_credentials(p->agent, p->stream_id, d.ufrag.c_str(),
                                           d.pwd.c_str())) {
      ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_set_remote_credentials() failed.");
      rc = ZARK_ICE_ERR_FAILED;
      return;
    }
    // A candidate we cannot use does not spoil the others.
    candidate_list list;
    for (const std::string &text : d.candidates) {
      std::optional<std::string> line = zark_ice_candidate_line(text);
      if (!line) {
        ice_log(ZARK_ICE_LOG_WARN, "Remote candidate not understood: %s", printable(text).c_str());
        continue;
      }
      NiceCandidate *c = nullptr;
      if (p->parse_remote_candidate(*line, &c) == ZARK_ICE_OK)
        list.reset(g_slist_append(list.release(), c));
    }
    if (list && nice_agent_set_remote_candidates(p->agent, p->stream_id, 1, list.get()) < 0) {
      ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_set_remote_candidates() failed.");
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
  library_thread::get().run([&] {
    if (p->local_addresses.empty()) {
      // Without listed addresses libnice would take every interface, the
      // tunnel's too; there is nothing to gather, so just say so.
      p->post([](impl *q) { q->gathering_done(); });
      return;
    }
    if (!nice_agent_gather_candidates(p->agent, p->stream_id)) {
      ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_gather_candidates() failed.");
      rc = ZARK_ICE_ERR_FAILED;
    }
  });
  return rc;
}

int zark_ice_agent::add_remote_candidate(std::string_view sdp) {
  if (zark_ice_is_end_of_candidates(sdp)) return remote_gathering_done();
  std::optional<std::string> line = zark_ice_candidate_line(sdp);
  if (!line) {
    ice_log(ZARK_ICE_LOG_WARN, "Not a candidate line: %s", printable(sdp).c_str());
    return ZARK_ICE_ERR_INVALID;
  }
  impl *p = m_impl.get();
  int rc = ZARK_ICE_OK;
  library_thread::get().run([&] {
    NiceCandidate *c = nullptr;
    rc = p->parse_remote_candidate(*line, &c);
    if (rc != ZARK_ICE_OK) return;
    candidate_list list(g_slist_append(nullptr, c));
    if (nice_agent_set_remote_candidates(p->agent, p->stream_id, 1, list.get()) < 0) {
      ice_log(ZARK_ICE_LOG_ERROR, "nice_agent_set_remote_candidates() failed.");
      rc = ZARK_ICE_ERR_FAILED;
    }
  });
  return rc;
}

int zark_ice_agent::remote_gathering_done() {
  impl *p = m_impl.get();
  bool ok = false;
  library_thread::get().run(
      [&] { ok = nice_agent_peer_candidate_gathering_done(p->agent, p->stream_id); });
  return ok ? ZARK_ICE_OK : ZARK_ICE_ERR_FAILED;
}

int zark_ice_agent::state() const {
  int state =
      map_state(nice_agent_get_component_state(m_impl->agent, m_impl->stream_id, 1));
  if (state == ZARK_ICE_STATE_COMPLETED) m_impl->completed = true;
  return state;
}

zark_ice_role zark_ice_agent::role() const {
  {
    std::lock_guard<std::mutex> lock(m_impl->mu);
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
  gint sent = nice_agent_send(m_impl->agent, m_impl->stream_id, 1, guint(size), data);
  if (sent < 0 || size_t(sent) != size) return ZARK_ICE_ERR_FAILED;
  return ZARK_ICE_OK;
}

int zark_ice_agent::get_selected_candidates(std::string *local, std::string *remote) const {
  impl *p = m_impl.get();
  bool ok = false;
  // The pair points into the agent: read it where nothing else changes it.
  library_thread::get().run([&] {
    NiceCandidate *l = nullptr, *r = nullptr;
    if (!nice_agent_get_selected_pair(p->agent, p->stream_id, 1, &l, &r)) return;
    *local = candidate_line(*l);
    *remote = candidate_line(*r);
    ok = true;
  });
  return ok ? ZARK_ICE_OK : ZARK_ICE_ERR_NOT_READY;
}

int zark_ice_agent::get_selected_addresses(std::string *local, std::string *remote) const {
  impl *p = m_impl.get();
  bool ok = false;
  library_thread::get().run([&] {
    NiceCandidate *l = nullptr, *r = nullptr;
    if (!nice_agent_get_selected_pair(p->agent, p->stream_id, 1, &l, &r)) return;
    *local = endpoint_text(l->addr);
    *remote = endpoint_text(r->addr);
    ok = true;
  });
  return ok ? ZARK_ICE_OK : ZARK_ICE_ERR_NOT_READY;
}

const char *zark_ice_state_name(int state) {
  switch (state) {
    case ZARK_ICE_STATE_DISCONNECTED: return "disconnected";
    case ZARK_ICE_STATE_GATHERING: return "gathering";
    case ZARK_ICE_STATE_CONNECTING: return "connecting";
    case ZARK_ICE_STATE_CONNECTED: return "connected";
    case ZARK_ICE_STATE_COMPLETED: return "completed";
    case ZARK_ICE_STATE_FAILED: return "failed";
    default: return "unknown";
  }
}

void zark_ice_set_log_handler(zark_ice_log_cb handler) {
  install_log_bridge();
  g_log_handler = handler;
}

void zark_ice_set_log_level(int level) {
  install_log_bridge();
  g_log_level = level;
  apply_library_debug(level);
}

}  // namespace vel
