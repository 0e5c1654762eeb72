/*
 * zark_tun_harness: the stack glue wired to a TUN device, so that the
 * kernel's own TCP/IP stack (ping, curl, sockets) in a test namespace plays
 * the peer's device. Packets read from the TUN device go to
 * zark_lwip::input; every packet the stack sends is written back to the TUN
 * device, whatever its next hop (which is logged at level 3).
 *
 * With -e it installs two echo services in place of the real proxies, to
 * show the stack extensions end to end: every TCP connection, to any address
 * and port, is greeted with "hello from A.B.C.D:PORT\n" (its own local
 * endpoint) and then echoes what it receives; every UDP datagram is sent
 * back with its destination address and port as the reply's source.
 *
 * With -u (UDP proxy) the real UDP proxy takes every UDP datagram in place
 * of the echo service and relays it through host sockets of the harness's
 * network namespace; its access log goes to the working directory.
 *
 * With -p (TCP proxy) the real TCP proxy takes every TCP connection in place
 * of the echo service and relays it through host sockets of the harness's
 * network namespace; its access log goes to the working directory.
 *
 * -r SECONDS and -f SECONDS shorten two periods that a test would
 * otherwise wait out: how long the TCP proxy keeps a closed session after
 * its last remote data (60 s in the daemon), and how often the queued
 * access-log lines are flushed (10 s in the daemon).
 *
 * Threads: the main thread reads the TUN device; the stack thread runs the
 * echo services and the output hook (writing to the TUN device); the glue's
 * back-end thread has nothing to watch.
 *
 * Usage: zark_tun_harness -i IFNAME [-e] [-p] [-u] [-r SECONDS] [-f SECONDS]
 *                         [-t SECONDS] [-v]
 * Prints "ready" on standard output once the device and the stack are up,
 * and runs until SIGTERM, SIGINT or the time limit (default 300 s).
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "odr_fd.h"
#include "vtc_log.h"
#include "zark_fake_peers.h"
#include "zark_lwip.h"
#include "zark_lwip_jobs.h"
// ---- TCP proxy (-p) ----
#include "zark_lwip_tcp_proxy.h"
// ---- end of TCP proxy ----
#include "zark_lwip_udp_proxy.h"  // ---- UDP proxy (-u)

namespace {

using vel::zark_lwip;

std::atomic<bool> g_stop{false};

// The longest a blocked read of the TUN device waits before the stop flag
// and the time limit are looked at again.
constexpr long k_wake_interval_us = 200000;
// The glue's job periods count ticks of times(2).
constexpr int k_ticks_per_second = 100;

void on_signal(int) { g_stop = true; }

// Opens the TUN device ifname (IPv4 packets without a packet-information
// header). Returns -1 with a message on failure.
int open_tun(const char *ifname) {
  odr_fd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    fprintf(stderr, "open /dev/net/tun: %s\n", strerror(errno));
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    fprintf(stderr, "TUNSETIFF %s: %s\n", ifname, strerror(errno));
    return -1;
  }
  return fd.release();
}

// The peer side: every packet goes back into the TUN device.
vel::test::fake_peers::forward_fn to_tun(int fd, struct vtc_handle *vl) {
  return [fd, vl](const uint8_t *buf, uint16_t len, uint32_t nexthop) {
    vtc_log(vl, 3, "out %u bytes, next hop %#x", (unsigned)len, (unsigned)nexthop);
    if (write(fd, buf, len) != (ssize_t)len)
      vtc_log(vl, 1, "TUN write of %u bytes failed: %s", (unsigned)len, strerror(errno));
  };
}

err_t echo_recv(void *arg, struct tcp_pcb *pcb, struct pbuf *p, err_t err) {
  if (p == nullptr) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_close(pcb);
    return ERR_OK;
  }
  if (err != ERR_OK) {
    pbuf_free(p);
    return err;
  }
  for (struct pbuf *q = p; q != nullptr; q = q->next) {
    tcp_write(pcb, q->payload, q->len, TCP_WRITE_FLAG_COPY);
  }
  tcp_recved(pcb, p->tot_len);
  tcp_output(pcb);
  pbuf_free(p);
  return ERR_OK;
}

// The echo services have no sockets: nothing for the back-end to watch.
class echo_tcp : public vel::zark_lwip_tcp_acceptor {
 public:
  void set_peer_server_manager(vel::zark_lwip_peers *) override {}
  int collect(vel::zark_lwip_pollset &) override { return 0; }
  void process(const vel::zark_lwip_pollset &) override {}
  void log_stat() override {}
  void drain_access_log(FILE *) override {}
  size_t access_log_size() override { return 0; }

  err_t accept(zark_lwip *lwip, struct tcp_pcb *newpcb, err_t err) override {
    if (err != ERR_OK || newpcb == nullptr) return ERR_VAL;
    char greeting[96];
    char addr[IPADDR_STRLEN_MAX];
    ipaddr_ntoa_r(&newpcb->local_ip, addr, sizeof(addr));
    int n = snprintf(greeting, sizeof(greeting), "hello from %s:%u\n", addr,
                     (unsigned)newpcb->local_port);
    vtc_log(lwip->log(), 2, "echo: accepted %s", greeting);
    tcp_arg(newpcb, nullptr);
    tcp_recv(newpcb, echo_recv);
    tcp_nagle_disable(newpcb);
    tcp_write(newpcb, greeting, (u16_t)n, TCP_WRITE_FLAG_COPY);
    tcp_output(newpcb);
    return ERR_OK;
  }
};

class echo_udp : public vel::zark_lwip_udp_receiver {
 public:
  void set_peer_server_manager(vel::zark_lwip_peers *) override {}
  int collect(vel::zark_lwip_pollset &) override { return 0; }
  void process(const vel::zark_lwip_pollset &) override {}
  void log_stat() override {}
  void drain_access_log(FILE *) override {}
  size_t access_log_size() override { return 0; }

  void recv(zark_lwip *lwip, struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *src,
            u16_t src_port, const ip_addr_t *dst, u16_t dst_port) override {
    err_t err = udp_sendto_if_src_port(pcb, p, src, src_port, lwip->netif(), dst, dst_port);
    if (err != ERR_OK) vtc_log(lwip->log(), 1, "echo: udp send failed: %d", (int)err);
    pbuf_free(p);
  }
};

void usage() {
  fprintf(stderr,
          "Usage: zark_tun_harness -i IFNAME [-e] [-p] [-u] [-r SECONDS] [-f SECONDS]\n"
          "                        [-t SECONDS] [-v]\n");
  exit(2);
}

// A period in whole seconds, from 1 to an hour; anything else ends the
// program with the usage text.
int period_arg(const char *text) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 3600) usage();
  return int(v);
}

}  // namespace

int main(int argc, char **argv) {
  const char *ifname = nullptr;
  bool echo = false;
  bool tcp_proxy = false;  // -p: the real TCP proxy
  bool udp_proxy = false;  // ---- UDP proxy (-u)
  int limit_s = 300;
  time_t release_after = vel::k_zark_tcp_release_after;  // -r
  vel::zark_lwip_job_periods periods;                    // -f: the access-log flush
  int opt;
  while ((opt = getopt(argc, argv, "ef:i:pr:t:uv")) != -1) {
    switch (opt) {
      case 'e':
        echo = true;
        break;
      case 'f':
        periods.access_log_ticks = period_arg(optarg) * k_ticks_per_second;
        break;
      case 'r':
        release_after = period_arg(optarg);
        break;
      case 'i':
        ifname = optarg;
        break;
      case 'p':
        tcp_proxy = true;
        break;
      case 't':
        limit_s = atoi(optarg);
        break;
      case 'v':
        vtc_verbose++;
        break;
      // ---- UDP proxy (-u): the real proxy in place of the UDP echo --------
      case 'u':
        udp_proxy = true;
        break;
      // ---- end of UDP proxy -----------------------------------------------
      default:
        usage();
    }
  }
  if (ifname == nullptr || limit_s <= 0) usage();

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // SIGALRM only interrupts a blocked read (no SA_RESTART).
  struct sigaction wake;
  memset(&wake, 0, sizeof(wake));
  wake.sa_handler = [](int) {};
  sigaction(SIGALRM, &wake, nullptr);
  // The stack's threads, started below, inherit a mask without these: the
  // signals interrupt the main thread's read and nothing else.
  sigset_t ours, before;
  sigemptyset(&ours);
  sigaddset(&ours, SIGTERM);
  sigaddset(&ours, SIGINT);
  sigaddset(&ours, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &ours, &before);

  odr_fd tun(open_tun(ifname));
  if (!tun.valid()) return 1;
  struct vtc_handle *vl = vtc_logopen("harness", nullptr);
  {
    std::unique_ptr<vel::zark_lwip_tcp_acceptor> tcp;
    std::unique_ptr<vel::zark_lwip_udp_receiver> udp;
    if (echo) {
      tcp = std::make_unique<echo_tcp>();
      udp = std::make_unique<echo_udp>();
    }
    // ---- TCP proxy (-p): relays every TCP connection to its real destination
    if (tcp_proxy) tcp = std::make_unique<vel::zark_lwip_tcp_proxy>(release_after);
    // ---- end of TCP proxy ----
    // ---- UDP proxy (-u) ---------------------------------------------------
    if (udp_proxy) udp = std::make_unique<vel::zark_lwip_udp_proxy>();
    // ---- end of UDP proxy -------------------------------------------------
    vel::test::fake_peers peers(to_tun(tun.get(), vl));
    peers.set_default_origin("192.0.2.1");
    zark_lwip lwip(std::move(tcp), std::move(udp), periods);
    lwip.set_peer_server_manager(&peers);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    struct itimerval tick = {{0, k_wake_interval_us}, {0, k_wake_interval_us}};
    setitimer(ITIMER_REAL, &tick, nullptr);
    printf("ready\n");
    fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    static uint8_t buf[65536];
    // One blocking read per packet: under load the next packet is already
    // there, and an idle device costs nothing but the timer's wake-ups.
    while (!g_stop && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = read(tun.get(), buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        vtc_log(vl, 0, "TUN read failed: %s", strerror(errno));
        break;
      }
      lwip.input(buf, (int32_t)n);
    }
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
  }  // lwip goes first: the stack stops using peers and the TUN device
  vtc_logclose(vl);
  return 0;
}
