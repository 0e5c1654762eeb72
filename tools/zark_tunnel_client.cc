/*
 * zark_tunnel_client: a client of an exit node, for tests. It negotiates one
 * peer connection in the client role (set_agent, connect_peer,
 * connect_peer_post, candidate exchange, gather, wait for completed) and
 * then carries raw IPv4 packets between a TUN device and the exit node, so
 * that the ordinary programs of a test namespace (ping, python sockets,
 * curl) reach the 'public' test hosts through the exit node.
 *
 * The device is opened at start (its name printed as "tun NAME"); the test
 * gives it the tunnel address and its routes. Once the connection stands
 * the tool prints "connected", then pumps packets until SIGTERM, SIGINT or
 * the time limit, and ends with one summary line. Exit status 0 when the
 * connection was made, 1 otherwise, 2 on a usage error.
 *
 * With --exit it plays the exit node instead (set_agent, listen_peer,
 * candidate exchange, gather, wait) and prints "client A.B.C.D" (the
 * client's tunnel address) before "connected": whatever the test writes
 * into the device then reaches the client as its exit node's packets, so a
 * test can play a hostile exit node with the ordinary programs.
 *
 * Threads: the main thread negotiates, then reads the TUN device (waits of
 * at most one second, so a signal is seen) until it is empty, and sends
 * what it read as one batch; the candidate exchange has its own thread; the
 * ICE library's thread runs the callbacks (candidate posts, received packets
 * written to the TUN device).
 */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "odr_fd.h"
#include "vas.h"
#include "vtc_log.h"
#include "zark_ice.h"
#include "zark_peer_connect.h"
#include "zark_peer_juice.h"
#include "zark_peer_juice_msg.h"
#include "zark_probe_common.h"

using namespace vel;

namespace {

constexpr size_t k_mtu = 1000;        // the tunnel's MTU
constexpr int k_read_wait_ms = 1000;  // longest wait for a packet
// Packets read from the device before they go out as one batch: one library
// call's worth, and few enough that the first waits only briefly.
constexpr size_t k_pump_batch = k_zark_ice_send_batch_max;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

struct options : zark_probe_options {
  std::string tun = "zt0";
  bool exit_node = false;
};

void usage(FILE *out) {
  fprintf(out,
          "usage: zark_tunnel_client [--tun NAME] [--local-ip A.B.C.D] [--country CC]\n"
          "                          [--server HOST:PORT] [--timeout SECONDS] [--encrypt] [-v]...\n"
          "  --tun       TUN device to open (default zt0)\n"
          "  --local-ip  tunnel address reported to the exit node (default 10.155.1.2)\n"
          "  --country   country code asked for (default NN)\n"
          "  --exit      play the exit node (listens in the server's country for it)\n");
  zark_probe_usage_common(out);
}

int parse_options(int argc, char **argv, options *o) {
  static const std::vector<struct option> longopts = zark_probe_longopts(
      {{"tun", required_argument, nullptr, 'd'}, {"exit", no_argument, nullptr, 'x'}});
  int ch;
  while ((ch = getopt_long(argc, argv, "hv", longopts.data(), nullptr)) != -1) {
    if (zark_probe_common_option(ch, optarg, o)) continue;
    if (ch == 'x') {
      o->exit_node = true;
      continue;
    }
    if (ch != 'd') return -1;
    o->tun = optarg;
  }
  if (optind != argc || o->timeout < 1 || o->tun.empty() || o->tun.size() >= IFNAMSIZ) return -1;
  return 0;
}

// The TUN device without a packet-information prefix, non-blocking (the pump
// reads until it is empty); -1 on failure.
int tun_open(const std::string &name) {
  odr_fd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return -1;
  return fd.release();
}

struct tunnel {
  const bool exit_node;
  struct vtc_handle *log;
  odr_fd tun;
  std::atomic<long> received{0};
  std::atomic<long> sent{0};
  // Destroyed first (see the destructor): its callbacks use the above.
  std::unique_ptr<zark_peer_juice> juice;

  tunnel(const options &o, int tun_fd)
      : exit_node(o.exit_node),
        log(vtc_logopen("tunnel", nullptr)),
        tun(tun_fd),
        juice(std::make_unique<zark_peer_juice>()) {
    AN(log);
    if (!o.server.empty()) juice->set_api_server(o.server);
    juice->set_offer_key(o.encrypt);
  }
  ~tunnel() {
    zark_peer_juice_destroy(juice);  // the agent goes: no callback runs any more
    vtc_logclose(log);
  }
};

void cb_state_changed(zark_ice_agent *, int state, void *user) {
  vtc_log(static_cast<tunnel *>(user)->log, 2, "State changed: %s", zark_ice_state_name(state));
}
void post_candidate(tunnel *t, const char *sdp) {
  if (t->exit_node)
    (void)t->juice->send_s_candidate(sdp);
  else
    (void)t->juice->send_c_candidate(sdp);
}
void cb_candidate(zark_ice_agent *, const char *sdp, void *user) {
  post_candidate(static_cast<tunnel *>(user), sdp);
}
void cb_gathering_done(zark_ice_agent *, void *user) {
  post_candidate(static_cast<tunnel *>(user), k_candidates_done);
}
// Library thread: one packet from the exit node into the device.
void cb_recv(zark_ice_agent *, const char *data, size_t size, void *user) {
  auto *t = static_cast<tunnel *>(user);
  if (write(t->tun.get(), data, size) == (ssize_t)size) t->received++;
}

int negotiate(tunnel &t, const options &o, std::chrono::steady_clock::time_point deadline) {
  zark_peer_juice &j = *t.juice;
  if (j.set_agent(cb_state_changed, cb_candidate, cb_gathering_done, cb_recv, &t) != 0) return -1;
  if (o.exit_node) {
    int rc;
    // A long poll that the server closed is simply made again.
    while ((rc = j.listen_peer()) == -2 && !g_stop && std::chrono::steady_clock::now() < deadline)
      ;
    if (rc != 0) return -1;
    printf("client %s\n", j.peer_local_ip().c_str());
    fflush(stdout);
  } else {
    if (j.connect_peer(o.country) != 0) return -1;
    if (j.connect_peer_post(o.country, o.local_ip) != 0) return -1;
  }
  zark_peer_connect_plan plan{o.exit_node ? zark_peer_role::exit_node : zark_peer_role::client};
  plan.stopping = [deadline] { return g_stop || std::chrono::steady_clock::now() >= deadline; };
  plan.log = t.log;
  if (zark_peer_connect(j, plan) == 0) return 0;
  vtc_log(t.log, 0, "Peer connection failed.");
  return -1;
}

// Reads the device until it is empty or the batch is full; the packets go
// to batch, their bytes to bufs. Returns how many were read.
size_t read_batch(tunnel &t, std::array<std::array<char, k_mtu + 1>, k_pump_batch> &bufs,
                  std::array<zark_packet, k_pump_batch> &batch) {
  size_t count = 0;
  while (count < k_pump_batch) {
    ssize_t n = read(t.tun.get(), bufs[count].data(), bufs[count].size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // empty (EAGAIN), or nothing to read
    if ((size_t)n > k_mtu) {
      vtc_log(t.log, 1, "Packet of more than %zu bytes dropped.", k_mtu);
      continue;
    }
    batch[count] = {bufs[count].data(), (size_t)n};
    count++;
  }
  return count;
}

void pump(tunnel &t, std::chrono::steady_clock::time_point deadline) {
  auto bufs = std::make_unique<std::array<std::array<char, k_mtu + 1>, k_pump_batch>>();
  std::array<zark_packet, k_pump_batch> batch;
  bool full = false;  // the last read filled the batch: the device may hold more
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    if (!full) {
      struct pollfd pfd = {t.tun.get(), POLLIN, 0};
      if (poll(&pfd, 1, k_read_wait_ms) <= 0) continue;
    }
    size_t count = read_batch(t, *bufs, batch);
    full = count == k_pump_batch;
    if (count == 0) continue;
    int sent = t.juice->send_batch_when_ready(t.log, batch.data(), (int)count);
    if (sent > 0) t.sent += sent;
  }
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  if (parse_options(argc, argv, &opt) != 0) {
    usage(stderr);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  zark_probe_process_init(opt.verbose_raise);

  int fd = tun_open(opt.tun);
  if (fd < 0) {
    fprintf(stderr, "zark_tunnel_client: cannot open TUN device %s: %s\n", opt.tun.c_str(),
            strerror(errno));
    return 1;
  }
  printf("tun %s\n", opt.tun.c_str());
  fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout);
  int rc = 1;
  tunnel t(opt, fd);
  if (negotiate(t, opt, deadline) == 0) {
    rc = 0;
    printf("connected\n");
    fflush(stdout);
    pump(t, deadline);
  }
  printf("zark_tunnel_client: result=%s sent=%ld received=%ld encrypted=%s\n",
         rc == 0 ? "connected" : "failed", t.sent.load(), t.received.load(),
         t.juice->encrypted() ? "yes" : "no");
  fflush(stdout);
  return rc;
}
