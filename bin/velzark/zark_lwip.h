/*
 * zark_lwip: the glue around the exit node's user-space TCP/IP stack (lwIP).
 * Packets from connected peers enter through its input interface
 * (zark_lwip_input.h); the stack answers for every IPv4 destination on its
 * one interface, hands each TCP connection to the TCP acceptor and each UDP
 * datagram to the UDP receiver (the proxies, zark_lwip_proxy.h), and sends
 * what it emits through the output hook to the peer server manager
 * (zark_lwip_peers.h).
 *
 * Threads:
 *   - the stack thread ("tcpip_thread", started by the stack) does all stack
 *     work: queued input packets, stack timers, the proxies' stack callbacks,
 *     posted work records and the output hook, always holding the core
 *     lock. Two other threads run stack work themselves under the core lock
 *     (see below); every other thread moves stack work there with post(),
 *     which queues a record in the stack's mailbox (128 slots) and runs
 *     records in the order they were posted.
 *   - the back-end thread (owned here) runs run_backend_event: one poll(2)
 *     over all proxy sockets every 200 ms at most, and the timer wheel that
 *     drives the statistics (60 s) and access-log (10 s) jobs. The TCP
 *     proxy hands what it read from its sockets to the stack itself, under
 *     the core lock (zark_lwip_tcp_proxy.h).
 *   - input() runs on any thread (the TUN harness's reader): it only
 *     allocates a buffer and queues it in the input queue
 *     (zark_lwip_inq.h), never waits for the stack, and drops the packet
 *     when the queue is full. The stack thread takes queued packets in
 *     batches, through one drain job posted at a time.
 *   - input_held() and input_run_end() run on the ICE library's thread:
 *     it queues the packets of one receive run the same way and then feeds
 *     them to the stack itself, under the core lock, without waking the
 *     stack thread (one thread hand-off less per packet). The stack's
 *     output and the proxies' socket writes then also happen on that thread.
 *
 * One client must not starve the others: a packet longer than the tunnel's
 * MTU (which no client's device sends) is dropped, so that every buffer in
 * the stack, queued input and out-of-order segments alike, holds at most one
 * MTU; a client's handshakes in progress are capped
 * (zark_lwip_syn_guard.h); warnings a client can repeat per packet go
 * through a throttle (zark_log_throttle.h), which the back-end flushes.
 *
 * The stack, its thread, its interface, the listener and the UDP PCB are
 * process-wide and outlive the object; at most one object lives at a time.
 * Destruction detaches them from the object (packets that still arrive are
 * dropped), and a later object takes them over again.
 */
#ifndef ZARK_LWIP_H
#define ZARK_LWIP_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "cot.h"
#include "lwip/tcpip.h"
#include "zark_log_throttle.h"
#include "zark_lwip_core.h"
#include "zark_lwip_input.h"
#include "zark_lwip_jobs.h"
#include "zark_lwip_proxy.h"
#include "zark_thread_roles.h"

struct netif;
struct vtc_handle;

namespace vel {

class zark_lwip_peers;

class zark_lwip final : public zark_lwip_input {
 public:
  // Starts (or takes over) the stack, sets up the interface, the listener
  // and the UDP PCB, and starts the back-end thread. Takes ownership of the
  // proxies; either may be null (its traffic is then refused: TCP
  // connections are reset, UDP datagrams dropped).
  zark_lwip(std::unique_ptr<zark_lwip_tcp_acceptor> tcp,
            std::unique_ptr<zark_lwip_udp_receiver> udp, zark_lwip_job_periods periods = {});
  // Stops and joins the back-end thread, detaches the stack from this
  // object, then destroys the UDP proxy and the TCP proxy. Must not run on
  // the stack thread.
  ~zark_lwip();
  zark_lwip(const zark_lwip &) = delete;
  zark_lwip &operator=(const zark_lwip &) = delete;

  // Registers the peer server manager with the glue and both proxies: the
  // output hook sends through it, the proxies ask it for origin addresses.
  void set_peer_server_manager(zark_lwip_peers *peers);

  // Packets from peers (zark_lwip_input.h): copied into stack buffers and
  // queued in the input queue.
  void input(const void *data, int32_t length) override;
  bool input_held(const void *data, int32_t length) REQUIRES(g_role_ice) override;
  void input_run_end() REQUIRES(g_role_ice) EXCLUDES(g_lwip_core) override { drain_input_here(); }
  run_end_fn deferred_run_end() const override {
    return [](void *) { drain_input_here(); };
  }

  // Stack work: the SYN guard dropped a SYN from src, which has half_open
  // handshakes in progress; warns through the attached object, if any.
  static void syn_dropped(const ip_addr_t *src, int half_open) REQUIRES(g_lwip_core);

  // Stack work: whether queued input packets are being fed to the stack
  // right now. Work that the batch's later packets may add to (a socket
  // write) can wait for input_batch_done() of the TCP acceptor.
  static bool in_input_batch() REQUIRES(g_lwip_core);
  // Stack work: the end of one batch of input packets.
  void input_batch_done() REQUIRES(g_lwip_core);

  // Posts fn(ctx) to the stack thread, waiting while the mailbox is full
  // (so not from the stack thread itself, nor with the core lock held: the
  // stack thread takes it to empty the mailbox). Failing to post (no message
  // memory) is fatal: "rv == ERR_OK". The proxies' work goes this way.
  void post(tcpip_callback_fn fn, void *ctx) EXCLUDES(g_role_stack, g_lwip_core);
  // The same, but a failed post comes back as false (ctx stays the
  // caller's), with a warning at most once a second.
  bool try_post(tcpip_callback_fn fn, void *ctx) EXCLUDES(g_role_stack, g_lwip_core);
  // Runs fn on the stack thread (g_role_stack, which fn may take as held)
  // after everything posted before, and waits for it. False, without
  // waiting and without running fn, when it could not be posted. Not from
  // the stack thread.
  bool run_on_stack_thread_and_wait(std::function<void()> fn) EXCLUDES(g_role_stack, g_lwip_core);
  // The same for work that must be done (detaching the stack from this
  // object, freeing sessions): a failed post is tried again for a while,
  // since message memory may come back; the process stops only when it does
  // not, as the stack would otherwise reach freed memory. what names the
  // work in the line logged to vl before the process stops.
  void must_run_on_stack_thread(std::function<void()> fn, const char *what, struct vtc_handle *vl)
      EXCLUDES(g_role_stack, g_lwip_core);

  // What posts to the stack thread: tcpip_callback, or a stand-in that a
  // test sets to make posts fail. Set before the posts it should see.
  using poster_fn = err_t (*)(tcpip_callback_fn fn, void *ctx);
  void set_poster(poster_fn poster) { m_poster.store(poster); }

  // For the proxies and the output hook.
  zark_lwip_peers *peers() const { return m_peers.load(std::memory_order_acquire); }
  struct vtc_handle *log() const {
    return m_log;
  }
  struct netif *netif() const {
    return m_netif;
  }
  zark_lwip_tcp_acceptor *tcp_proxy() const { return m_tcp.get(); }
  zark_lwip_udp_receiver *udp_proxy() const { return m_udp.get(); }

 private:
  // Any thread but the stack thread: feeds the queued input packets to the
  // stack on the calling thread, taking the core lock for it, or posts a
  // drain job (zark_lwip_runs_here).
  static void drain_input_here() EXCLUDES(g_role_stack, g_lwip_core);
  void start_stack();
  // Copies a packet into a stack buffer and queues it (input's checks and
  // warning included). True when the caller must see to a drain.
  bool queue_input(const void *data, int32_t length);
  // The back-end thread's entry.
  void run_backend_event();
  // Posts the drain job that input() could not post, and logs dropped input
  // at most once a second.
  void service_input_queue(double now) REQUIRES(g_role_backend);

  // The wheel's callouts, fired on the back-end thread.
  static void stat_job(void *arg);
  static void access_log_job(void *arg);

  // Stack callbacks, on the stack thread with the core lock held.
  static void setup_listener(void *arg);
  static void setup_udp(void *arg);
  static err_t listener_accept(void *arg, struct tcp_pcb *newpcb, err_t err);
  static void udp_recv_any(void *arg, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *src,
                           u16_t src_port, const ip_addr_t *dst, u16_t dst_port);

  std::atomic<bool> m_stop{false};
  std::atomic<poster_fn> m_poster{tcpip_callback};
  struct vtc_handle *m_log = nullptr;
  struct netif *m_netif = nullptr;  // process-wide; outlives the object
  std::atomic<zark_lwip_peers *> m_peers{nullptr};
  std::unique_ptr<zark_lwip_tcp_acceptor> m_tcp;
  std::unique_ptr<zark_lwip_udp_receiver> m_udp;
  // The wheel and its callouts belong to the back-end thread once it runs
  // (construction sets them up before, destruction releases them after it).
  struct cot_wheel m_wheel GUARDED_BY(g_role_backend);
  const zark_lwip_job_periods m_periods;
  struct cot_entry m_stat_callout GUARDED_BY(g_role_backend);
  struct cot_entry m_access_log_callout GUARDED_BY(g_role_backend);
  double m_input_drops_logged GUARDED_BY(g_role_backend) = 0;  // when drops were last logged
  zark_log_throttle m_warn;  // per-client warnings of input and the SYN guard
  std::thread m_backend;     // declared last: it starts once everything above exists
};

}  // namespace vel

#endif
