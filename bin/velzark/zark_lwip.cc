/*
 * zark_lwip: start-up, packet input, posting to the stack thread and
 * teardown of the stack glue (the back-end loop is in zark_lwip_backend.cc).
 *
 * Threads: the constructor and destructor run on the thread that owns the
 * object (daemon start-up); input() and input_held() on the ICE library's
 * thread or any other; drain_input_here() on any thread but the stack
 * thread (it takes the core lock); post() on any thread but the stack
 * thread (a blocking post there could wait for itself); the static stack callbacks run on the stack
 * thread with the core lock held. The stack-side record below (interface, listener, UDP PCB,
 * attached object) is touched only on the stack thread once the stack runs; its mutex guards only
 * the start-up flag and the live-object check.
 */
#include "zark_lwip.h"

#include <string.h>

#include <chrono>
#include <future>
#include <vector>

#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "vas.h"
#include "vlck.h"
#include "vtc_log.h"
#include "vtim.h"
#include "zark_lwip_core.h"
#include "zark_lwip_inq.h"
#include "zark_lwip_jobs.h"
#include "zark_lwip_netif.h"
#include "zark_lwip_place.h"
#include "zark_lwip_proxy.h"

namespace vel {

namespace {

// Connections that completed no handshake yet (SYN received, not accepted)
// beyond this many are dropped without an answer.
constexpr u8_t k_listen_backlog = 255;

// Packets from peers waiting for the stack thread beyond this many are
// dropped (and counted): about 8 MiB of full-sized packets. A burst of
// thousands of closing connections fits.
constexpr size_t k_input_queue_max = 8192;
// Work that must reach the stack thread is posted again this often, and
// this many times at most, when no message memory is left for it.
constexpr auto k_must_post_retry = std::chrono::milliseconds(10);
constexpr int k_must_post_tries = 500;

// The process-wide stack: started once, taken over by each new object.
struct zark_lwip_stack {
  vlck_mutex lock;
  bool started GUARDED_BY(lock) = false;  // the stack thread runs and the interface is up
  const zark_lwip *owner GUARDED_BY(lock) = nullptr;  // the live object, if any
  // Stack thread only. netif.state is the attached object (or null).
  struct netif netif GUARDED_BY(g_lwip_core);
  struct tcp_pcb *listener GUARDED_BY(g_lwip_core) = nullptr;
  struct udp_pcb *udp GUARDED_BY(g_lwip_core) = nullptr;
  bool in_input_batch GUARDED_BY(g_lwip_core) = false;
  std::vector<struct pbuf *> batch GUARDED_BY(g_lwip_core);  // reused by every drain job
  // Any thread.
  zark_lwip_inq input{k_input_queue_max};
};

// Never destroyed: the stack thread may still drain the input queue while
// the process exits.
zark_lwip_stack &the_stack() {
  static zark_lwip_stack *stack = new zark_lwip_stack;
  return *stack;
}

// The object the stack's callbacks serve, or null while none is attached.
zark_lwip *attached_object() REQUIRES(g_lwip_core) {
  return static_cast<zark_lwip *>(the_stack().netif.state);
}

struct init_args {
  zark_lwip *lwip;
  sys_sem_t *init_sem;
};

// Runs on the stack thread before it takes its first message.
void init_done(void *arg) {
  LWIP_ASSERT_CORE_LOCKED();
  g_role_stack.become();
  auto *args = static_cast<init_args *>(arg);
  ip4_addr_t addr, netmask, gw;
  ip4_addr_set_u32(&addr, PP_HTONL(k_zark_lwip_addr));
  ip4_addr_set_u32(&netmask, PP_HTONL(k_zark_tunnel_mask));
  ip4_addr_set_u32(&gw, PP_HTONL(k_zark_tunnel_gw));
  struct netif *netif = netif_add(&the_stack().netif, &addr, &netmask, &gw, args->lwip,
                                  zark_lwip_netif_init, tcpip_input);
  if (netif == nullptr) LWIP_PLATFORM_ASSERT("netif_add failed");
  netif_set_default(netif);
  netif_set_up(netif);
  netif_set_link_up(netif);
  sys_sem_signal(args->init_sem);
}

// Feeds one batch of queued packets to the stack, then lets the proxies
// finish what the batch left for them (socket writes gathered over several
// segments). True when packets remain: the posted mark stays set, and the
// caller sees to the next drain.
bool feed_input_batch() {
  LWIP_ASSERT_CORE_LOCKED();
  zark_lwip_stack &stack = the_stack();
  stack.batch.clear();
  // Other posted work and the stack's timers run between the drain job's
  // batches.
  bool more = stack.input.take(stack.batch, k_zark_lwip_input_batch);
  zark_lwip *lwip = attached_object();
  // Socket writes are put off to the batch's end only for an object that ends it.
  stack.in_input_batch = lwip != nullptr;
  {
    // What the batch makes the stack send leaves in runs when it ends.
    zark_lwip_output_batch output(&stack.netif);
    // The stack takes every packet over: it frees what it drops.
    for (struct pbuf *p : stack.batch) (void)ip_input(p, &stack.netif);
  }
  stack.in_input_batch = false;
  stack.batch.clear();
  if (lwip != nullptr) lwip->input_batch_done();
  return more;
}

// The drain job, on the stack thread.
void drain_input(void *) {
  LWIP_ASSERT_CORE_LOCKED();
  g_role_stack.assert_held();
  // Never wait for the mailbox here: the stack thread would wait for itself.
  if (feed_input_batch() && tcpip_try_callback(drain_input, nullptr) != ERR_OK)
    the_stack().input.post_failed();
}

// The source address of an IPv4 packet (as stored), which the peer server
// has checked to be the sending client's; 0 for anything else.
uint32_t input_client(const void *data, int32_t length) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (data == nullptr || length < 20 || (bytes[0] >> 4) != 4) return 0;
  uint32_t src;
  memcpy(&src, bytes + 12, sizeof src);
  return src;
}

// A later object takes over the interface that an earlier one left.
void attach_netif(void *arg) {
  LWIP_ASSERT_CORE_LOCKED();
  the_stack().netif.state = arg;
}

}  // namespace

zark_lwip::zark_lwip(std::unique_ptr<zark_lwip_tcp_acceptor> tcp,
                     std::unique_ptr<zark_lwip_udp_receiver> udp, zark_lwip_job_periods periods)
    : m_tcp(std::move(tcp)), m_udp(std::move(udp)), m_periods(periods) {
  cot_wheel_init(&m_wheel);
  cot_entry_init(&m_stat_callout, 0);
  cot_entry_init(&m_access_log_callout, 0);
  m_log = vtc_logopen("lwip", nullptr);
  AN(m_log);
  start_stack();
  // Listener and UDP PCB: the results of both posts are not waited for.
  (void)tcpip_callback(setup_listener, this);
  (void)tcpip_callback(setup_udp, this);
  m_backend = std::thread(&zark_lwip::run_backend_event, this);
}

void zark_lwip::start_stack() {
  zark_lwip_stack &stack = the_stack();
  vlck_guard guard(stack.lock);
  // One interface, hence one live object.
  if (stack.owner != nullptr) LWIP_PLATFORM_ASSERT("single netif already set");
  stack.owner = this;
  m_netif = &stack.netif;
  if (stack.started) {
    (void)tcpip_callback(attach_netif, this);
    return;
  }
  sys_sem_t init_sem;
  if (sys_sem_new(&init_sem, 0) != ERR_OK) LWIP_PLATFORM_ASSERT("failed to create init_sem");
  init_args args{this, &init_sem};
  tcpip_init(init_done, &args);
  sys_sem_wait(&init_sem);
  sys_sem_free(&init_sem);
  stack.started = true;
}

zark_lwip::~zark_lwip() {
  m_stop = true;
  if (m_backend.joinable()) m_backend.join();
  // Whatever the stack still delivers after this finds no object: packets
  // out are dropped, connections reset, datagrams freed.
  must_run_on_stack_thread(
      [] {
        LWIP_ASSERT_CORE_LOCKED();
        zark_lwip_stack &stack = the_stack();
        stack.netif.state = nullptr;
        if (stack.listener != nullptr) tcp_arg(stack.listener, nullptr);
        if (stack.udp != nullptr) udp_recv(stack.udp, udp_recv_any, nullptr);
      },
      "detaching the stack", m_log);
  // No new session can log now: what is queued is written, not lost.
  zark_lwip_proxy *proxies[] = {m_tcp.get(), m_udp.get()};
  size_t queued = 0;
  for (zark_lwip_proxy *proxy : proxies)
    if (proxy != nullptr) queued += proxy->access_log_size();
  if (queued > 0) (void)zark_lwip_flush_access_log(m_log, proxies, 2, VTIM_real());
  vtc_logclose(m_log);
  m_log = nullptr;
  cot_wheel_release(&m_wheel);
  m_udp.reset();
  m_tcp.reset();
  zark_lwip_stack &stack = the_stack();
  vlck_guard guard(stack.lock);
  stack.owner = nullptr;
}

void zark_lwip::set_peer_server_manager(zark_lwip_peers *peers) {
  m_peers.store(peers, std::memory_order_release);
  if (m_tcp) m_tcp->set_peer_server_manager(peers);
  if (m_udp) m_udp->set_peer_server_manager(peers);
}

void zark_lwip::input(const void *data, int32_t length) {
  // A full mailbox leaves the job to the back-end, which may wait. Posted at
  // once: later packets join the queue while the stack drains it.
  if (queue_input(data, length) && tcpip_try_callback(drain_input, nullptr) != ERR_OK)
    the_stack().input.post_failed();
}

bool zark_lwip::input_held(const void *data, int32_t length) { return queue_input(data, length); }

void zark_lwip::drain_input_here() {
  zark_lwip_inq &queue = the_stack().input;
  const size_t count = queue.size();
  if (!zark_lwip_runs_here(zark_lwip_work::input_run, count)) {
    // A long run (a bulk transfer): the stack thread takes it while this
    // thread reads on.
    if (tcpip_try_callback(drain_input, nullptr) != ERR_OK) queue.post_failed();
    return;
  }
  bool more;
  {
    // Direct path: this thread (the ICE library's) holds the core lock while
    // the stack takes the batch, runs the proxies' callbacks and sends its
    // output; the stack thread is not woken.
    zark_lwip_core_lock core;
    // The run in batches, each answered as it ends; bounded by what was
    // queued when the run ended.
    size_t fed = 0;
    do {
      more = feed_input_batch();
      fed += k_zark_lwip_input_batch;
    } while (more && fed < count);
  }
  if (more && tcpip_try_callback(drain_input, nullptr) != ERR_OK) the_stack().input.post_failed();
}

bool zark_lwip::queue_input(const void *data, int32_t length) {
  // A client's device sends nothing longer than the tunnel's MTU (longer
  // datagrams leave it in fragments). Keeping every input buffer within it
  // bounds the memory that queued packets and out-of-order segments pin.
  if (length <= 0 || length > int32_t(k_zark_tunnel_mtu)) {
    m_warn.log(m_log, 1, 201, input_client(data, length),
               "VELEC_00201: Dropped a packet of %d bytes.", (int)length);
    return false;
  }
  AN(data);
  struct pbuf *p = pbuf_alloc(PBUF_RAW, (u16_t)length, PBUF_RAM);
  if (p == nullptr) {
    // The stack's memory is used up: the packet is lost as if the queue
    // were full, and the client's retransmission comes back later.
    m_warn.log(m_log, 1, 201, input_client(data, length),
               "VELEC_00201: Dropped a packet of %d bytes.", (int)length);
    return false;
  }
  memcpy(p->payload, data, (size_t)length);
  zark_lwip_inq &queue = the_stack().input;
  switch (queue.push(p)) {
    case zark_lwip_inq::push_result::queued:
      return false;
    case zark_lwip_inq::push_result::queued_post:
      return true;
    case zark_lwip_inq::push_result::dropped:
      // Counted; the back-end logs the count.
      pbuf_free(p);
      return false;
  }
  return false;
}

bool zark_lwip::in_input_batch() {
  LWIP_ASSERT_CORE_LOCKED();
  return the_stack().in_input_batch;
}

void zark_lwip::input_batch_done() {
  LWIP_ASSERT_CORE_LOCKED();
  if (m_tcp) m_tcp->input_batch_done();
}

void zark_lwip::syn_dropped(const ip_addr_t *src, int half_open) {
  LWIP_ASSERT_CORE_LOCKED();
  zark_lwip *lwip = attached_object();
  if (lwip == nullptr) return;
  uint32_t client = IP_IS_V4(src) ? ip4_addr_get_u32(ip_2_ip4(src)) : 0;
  lwip->m_warn.log(lwip->m_log, 1, 291, client,
                   "VELEC_00291: SYN from %#x dropped: %d of its handshakes are in progress.",
                   (unsigned)client, half_open);
}

void zark_lwip::service_input_queue(double now) {
  zark_lwip_inq &queue = the_stack().input;
  // Without message memory the packets stay queued for the next pass.
  if (queue.claim_post() && !try_post(drain_input, nullptr)) queue.post_failed();
  if (now - m_input_drops_logged < 1.0) return;
  uint64_t drops = queue.take_drops();
  if (drops == 0) return;
  m_input_drops_logged = now;
  vtc_log(m_log, 1,
          "VELEC_00202: Dropped %llu packets from peers: the stack's input queue is full.",
          (unsigned long long)drops);
}

void zark_lwip::post(tcpip_callback_fn fn, void *ctx) {
  err_t rv = m_poster.load()(fn, ctx);
  assert_(rv == ERR_OK);
}

bool zark_lwip::try_post(tcpip_callback_fn fn, void *ctx) {
  err_t rv = m_poster.load()(fn, ctx);
  if (rv == ERR_OK) return true;
  // Once the log is closed (teardown) the caller reports the failure.
  if (m_log != nullptr)
    m_warn.log(m_log, 1, 294, 0, "VELEC_00294: Posting work to the stack thread failed: %d",
               (int)rv);
  return false;
}

bool zark_lwip::run_on_stack_thread_and_wait(std::function<void()> fn) {
  struct job {
    std::function<void()> fn;
    std::promise<void> done;
  } j{std::move(fn), {}};
  std::future<void> done = j.done.get_future();
  bool posted = try_post(
      [](void *arg) {
        LWIP_ASSERT_CORE_LOCKED();
        g_role_stack.assert_held();
        auto *jp = static_cast<job *>(arg);
        jp->fn();
        jp->done.set_value();
      },
      &j);
  if (!posted) return false;
  done.wait();
  return true;
}

void zark_lwip::must_run_on_stack_thread(std::function<void()> fn, const char *what,
                                         struct vtc_handle *vl) {
  for (int i = 0; i < k_must_post_tries; i++) {
    if (run_on_stack_thread_and_wait(fn)) return;
    std::this_thread::sleep_for(k_must_post_retry);
  }
  vtc_log(vl, 0, "VELEC_00295: The stack thread takes no work: %s is impossible.", what);
  VAS_Fail(__func__, __FILE__, __LINE__, "run_on_stack_thread_and_wait(fn)", 0);
}

void zark_lwip::setup_listener(void *arg) {
  LWIP_ASSERT_CORE_LOCKED();
  zark_lwip_stack &stack = the_stack();
  if (stack.listener != nullptr) {
    tcp_arg(stack.listener, arg);
    return;
  }
  struct tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) LWIP_PLATFORM_ASSERT("failed to allocate PCB");
  if (tcp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) LWIP_PLATFORM_ASSERT("bind failed");
  tcp_arg(pcb, arg);
  struct tcp_pcb *lpcb = tcp_listen_with_backlog(pcb, k_listen_backlog);
  if (lpcb == nullptr) LWIP_PLATFORM_ASSERT("listen failed");
  // Every SYN that matches no connection comes here, and the connection
  // takes the segment's destination address and port as its own.
  ip_set_option(lpcb, SOF_ACCEPT_ANY);
  tcp_accept(lpcb, listener_accept);
  stack.listener = lpcb;
}

void zark_lwip::setup_udp(void *arg) {
  LWIP_ASSERT_CORE_LOCKED();
  zark_lwip_stack &stack = the_stack();
  if (stack.udp == nullptr) {
    struct udp_pcb *pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) LWIP_PLATFORM_ASSERT("failed to allocate UDP PCB");
    if (udp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) LWIP_PLATFORM_ASSERT("failed to bind");
    // Every datagram, whatever its destination address and port.
    ip_set_option(pcb, SOF_ACCEPT_ANY);
    stack.udp = pcb;
  }
  udp_recv(stack.udp, udp_recv_any, arg);
}

err_t zark_lwip::listener_accept(void *arg, struct tcp_pcb *newpcb, err_t err) {
  LWIP_ASSERT_CORE_LOCKED();
  // A connection keeps the listener's argument of the moment its SYN came;
  // the attached object is the one to serve it now.
  (void)arg;
  zark_lwip *lwip = attached_object();
  if (lwip == nullptr) return ERR_ARG;
  if (!lwip->m_tcp) return ERR_VAL;
  return lwip->m_tcp->accept(lwip, newpcb, err);
}

void zark_lwip::udp_recv_any(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *src,
                             u16_t src_port, const ip_addr_t *dst, u16_t dst_port) {
  LWIP_ASSERT_CORE_LOCKED();
  auto *lwip = static_cast<zark_lwip *>(arg);
  if (lwip == nullptr || !lwip->m_udp) {
    pbuf_free(p);
    return;
  }
  lwip->m_udp->recv(lwip, pcb, p, src, src_port, dst, dst_port);
}

}  // namespace vel
