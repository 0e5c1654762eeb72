/*
 * zark_peer_probe: one peer connection end to end, for tests. Plays one role
 * with zark_peer_juice against a signalling server, exactly in the daemon's
 * order of calls:
 *   exit node: set_agent, listen_peer, candidate exchange, gather, wait
 *   client:    set_agent, connect_peer, connect_peer_post, candidate
 *              exchange, gather, wait
 * then exchanges N datagrams of 1000 bytes with the other side and checks
 * that every one arrived intact. Prints one result line and exits 0 when all
 * went well, 1 otherwise, 2 on a usage error.
 *
 * Data phase: every datagram carries its kind ('D' data, 'F' finished), the
 * sender's role, a sequence number and a pattern derived from both, so a
 * changed, cut or stray datagram is caught. Each side sends all N data
 * datagrams once a second until the peer said 'F' (it has all of them), and
 * says 'F' itself once it has all of the peer's.
 *
 * Threads: the main thread negotiates and sends; the candidate exchange has
 * its own thread; the ICE library's thread runs the callbacks (candidate
 * posts, received datagrams recorded under the probe's mutex).
 */
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vas.h"
#include "vlck.h"
#include "vtc_log.h"
#include "zark_ice.h"
#include "zark_peer_connect.h"
#include "zark_peer_juice.h"
#include "zark_peer_juice_msg.h"
#include "zark_probe_common.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {

// Every datagram is one tunnel MTU long, as the largest packets are.
constexpr size_t k_datagram_size = 1000;
constexpr size_t k_header_size = 6;   // kind, role, sequence number (4 bytes)
constexpr auto k_round = 1s;          // one sending round of the data phase
constexpr auto k_datagram_gap = 2ms;  // keeps bursts below socket buffer sizes
constexpr int k_finish_repeats = 3;   // 'F' sent again after the end, for a lost one

struct options : zark_probe_options {
  bool exit_node = false;
  int count = 50;
  bool ipv6 = false;
};

void usage(FILE *out) {
  fprintf(out,
          "usage: zark_peer_probe --role exit|client [--country CC] [--local-ip A.B.C.D]\n"
          "                       [--count N] [--server HOST:PORT] [--timeout SECONDS]\n"
          "                       [--ipv6] [--encrypt] [-v]...\n"
          "  --role      exit: listen as an exit node; client: connect to one\n"
          "  --country   country code the client asks for (default NN)\n"
          "  --local-ip  tunnel address the client reports (default 10.155.1.2)\n"
          "  --count     datagrams of 1000 bytes to send each way (default 50)\n");
  zark_probe_usage_common(out);
  fprintf(out,
          "  --ipv6      the exit node takes IPv6 candidates\n"
          "  -v          more log output (repeatable)\n");
}

int parse_options(int argc, char **argv, options *o) {
  static const std::vector<struct option> longopts =
      zark_probe_longopts({{"role", required_argument, nullptr, 'r'},
                           {"count", required_argument, nullptr, 'n'},
                           {"ipv6", no_argument, nullptr, '6'}});
  bool have_role = false;
  int ch;
  while ((ch = getopt_long(argc, argv, "hv", longopts.data(), nullptr)) != -1) {
    if (zark_probe_common_option(ch, optarg, o)) continue;
    switch (ch) {
      case 'r':
        if (strcmp(optarg, "exit") != 0 && strcmp(optarg, "client") != 0) return -1;
        o->exit_node = strcmp(optarg, "exit") == 0;
        have_role = true;
        break;
      case 'n':
        o->count = atoi(optarg);
        break;
      case '6':
        o->ipv6 = true;
        break;
      default:
        return -1;
    }
  }
  if (!have_role || optind != argc || o->count < 1 || o->count > 100000 || o->timeout < 1)
    return -1;
  return 0;
}

uint8_t pattern_byte(uint32_t seq, char role, size_t i) {
  return static_cast<uint8_t>(seq * 31u + i * 7u + static_cast<uint8_t>(role));
}

std::vector<char> make_datagram(char kind, char role, uint32_t seq) {
  std::vector<char> d(k_datagram_size);
  d[0] = kind;
  d[1] = role;
  for (int b = 0; b < 4; b++) d[2 + b] = static_cast<char>(seq >> (24 - 8 * b));
  for (size_t i = k_header_size; i < k_datagram_size; i++)
    d[i] = static_cast<char>(pattern_byte(seq, role, i));
  return d;
}

// One side of the connection and what arrived from the other.
struct probe {
  options opt;
  char my_role;
  char peer_role;
  struct vtc_handle *log;

  vlck_mutex mu;
  vlck_cond cv;
  std::vector<bool> got GUARDED_BY(mu);
  int distinct GUARDED_BY(mu) = 0;
  int duplicates GUARDED_BY(mu) = 0;
  int corrupt GUARDED_BY(mu) = 0;
  bool peer_finished GUARDED_BY(mu) = false;
  // Destroyed first (see the destructor): its callbacks use everything above.
  std::unique_ptr<zark_peer_juice> juice_owner;
  zark_peer_juice &juice;

  explicit probe(const options &o)
      : opt(o),
        my_role(o.exit_node ? 'E' : 'C'),
        peer_role(o.exit_node ? 'C' : 'E'),
        log(vtc_logopen("probe", nullptr)),
        got(static_cast<size_t>(o.count), false),
        juice_owner(std::make_unique<zark_peer_juice>()),
        juice(*juice_owner) {
    AN(log);
    if (!o.server.empty()) juice.set_api_server(o.server);
    juice.set_offer_key(o.encrypt);
  }
  ~probe() {
    juice_owner.reset();  // no callback runs after this
    vtc_logclose(log);
  }

  // Library thread.
  void on_datagram(const char *data, size_t size) {
    vlck_guard lock(mu);
    bool ok = size == k_datagram_size && (data[0] == 'D' || data[0] == 'F') && data[1] == peer_role;
    uint32_t seq = 0;
    if (ok) {
      for (int b = 0; b < 4; b++) seq = (seq << 8) | static_cast<uint8_t>(data[2 + b]);
      ok = data[0] == 'F' || seq < got.size();
      for (size_t i = k_header_size; ok && i < k_datagram_size; i++)
        ok = static_cast<uint8_t>(data[i]) == pattern_byte(seq, peer_role, i);
    }
    if (!ok) {
      if (corrupt++ < 5)
        vtc_log(log, 0, "Bad datagram: %zu bytes, kind %d", size, size > 0 ? data[0] : -1);
    } else if (data[0] == 'F') {
      peer_finished = true;
    } else if (got[seq]) {
      duplicates++;
    } else {
      got[seq] = true;
      distinct++;
    }
    cv.notify_all();
  }

  void post_candidate(const char *sdp) {
    if (opt.exit_node)
      (void)juice.send_s_candidate(sdp);
    else
      (void)juice.send_c_candidate(sdp);
  }
};

void cb_state_changed(zark_ice_agent *, int state, void *user) {
  auto *p = static_cast<probe *>(user);
  vtc_log(p->log, 2, "State changed: %s", zark_ice_state_name(state));
}
void cb_candidate(zark_ice_agent *, const char *sdp, void *user) {
  static_cast<probe *>(user)->post_candidate(sdp);
}
void cb_gathering_done(zark_ice_agent *, void *user) {
  static_cast<probe *>(user)->post_candidate(k_candidates_done);
}
void cb_recv(zark_ice_agent *, const char *data, size_t size, void *user) {
  static_cast<probe *>(user)->on_datagram(data, size);
}

// The role's negotiation. 0 once the connection completed.
int negotiate(probe &p, std::chrono::steady_clock::time_point deadline) {
  zark_peer_juice &j = p.juice;
  if (j.set_agent(cb_state_changed, cb_candidate, cb_gathering_done, cb_recv, &p) != 0) {
    vtc_log(p.log, 0, "set_agent() failed");
    return -1;
  }
  if (p.opt.exit_node) {
    int rc;
    // A long poll that the server closed is simply made again.
    while ((rc = j.listen_peer()) == -2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1s);
    if (rc != 0) {
      vtc_log(p.log, 0, "listen_peer() failed: %d", rc);
      return -1;
    }
    vtc_log(p.log, 2, "Client %s (origin %s) assigned", j.peer_local_ip().c_str(),
            j.peer_origin_ip().c_str());
  } else {
    if (j.connect_peer(p.opt.country) != 0) {
      vtc_log(p.log, 0, "connect_peer() failed");
      return -1;
    }
    if (j.connect_peer_post(p.opt.country, p.opt.local_ip) != 0) {
      vtc_log(p.log, 0, "connect_peer_post() failed");
      return -1;
    }
  }
  zark_peer_connect_plan plan{p.opt.exit_node ? zark_peer_role::exit_node : zark_peer_role::client};
  plan.ipv6 = p.opt.ipv6;
  plan.stopping = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  plan.log = p.log;
  if (zark_peer_connect(j, plan) == 0) return 0;
  vtc_log(p.log, 0, "Peer connection failed.");
  return -1;
}

void send_datagram(probe &p, const std::vector<char> &d, int *sent) {
  if (p.juice.send_when_ready(p.log, d.data(), static_cast<int>(d.size())) == 0) (*sent)++;
}

// The data phase. 0 when every datagram of the peer arrived intact and the
// peer said it has all of ours.
int exchange_data(probe &p, std::chrono::steady_clock::time_point deadline, int *sent) {
  const std::vector<char> finished = make_datagram('F', p.my_role, 0);
  std::vector<std::vector<char>> data;
  for (int i = 0; i < p.opt.count; i++)
    data.push_back(make_datagram('D', p.my_role, static_cast<uint32_t>(i)));

  for (;;) {
    bool peer_finished, have_all;
    {
      vlck_guard lock(p.mu);
      peer_finished = p.peer_finished;
      have_all = p.distinct == p.opt.count;
    }
    if (have_all) send_datagram(p, finished, sent);
    if (have_all && peer_finished) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    if (!peer_finished) {
      for (const auto &d : data) {
        send_datagram(p, d, sent);
        std::this_thread::sleep_for(k_datagram_gap);
      }
    }
    const vlck_cond::clock::time_point round_end = vlck_cond::clock::now() + k_round;
    vlck_guard lock(p.mu);
    while ((p.distinct == p.opt.count) == have_all && p.peer_finished == peer_finished &&
           p.cv.wait_until(p.mu, round_end)) {
    }
  }
  for (int i = 0; i < k_finish_repeats; i++) {
    std::this_thread::sleep_for(300ms);
    send_datagram(p, finished, sent);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  if (parse_options(argc, argv, &opt) != 0) {
    usage(stderr);
    return 2;
  }
  zark_probe_process_init(opt.verbose_raise);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout);
  int rc = 1;
  int sent = 0;
  {
    probe p(opt);
    const char *role = opt.exit_node ? "exit" : "client";
    if (negotiate(p, deadline) == 0 && exchange_data(p, deadline, &sent) == 0) rc = 0;
    vlck_guard lock(p.mu);
    if (p.corrupt != 0) rc = 1;
    printf(
        "zark_peer_probe: role=%s result=%s sent=%d received=%d/%d duplicates=%d corrupt=%d "
        "encrypted=%s\n",
        role, rc == 0 ? "ok" : "failed", sent, p.distinct, opt.count, p.duplicates, p.corrupt,
        p.juice.encrypted() ? "yes" : "no");
    fflush(stdout);
  }
  return rc;
}
